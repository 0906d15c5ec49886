// The privileged install step: it takes the signature and the package on its standard input,
// keeps them in a fresh folder only its own user can enter, verifies them with its key and only
// then hands that copy to the installer; the copy goes afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "app/headless_process.h"
#include "base/file_util.h"
#include "releases/installer.h"
#include "releases/release_fixture.h"
#include "support/temp_dir.h"

namespace zorvi::releases::testing {
namespace {

namespace fs = std::filesystem;

// Runs the step with a generated key, a parent folder inside the temporary one and a shell script
// in place of the installer. The step adds the path of its copy to the command, which sh -c sees
// as $0. The script notes the mode and owner of that path's folder and copies the package out, so
// the tests can look at both after the step has cleaned up.
class InstallStep : public ::testing::Test {
 protected:
  void SetUp() override {
    options.pubkey = key.public_key_base64();
    options.work_parent = dir / "root";
    // Records its copy's folder mode and owner, and the copy itself, as apt-get would get them.
    options.installer = {"/bin/sh", "-c",
                         "stat -c '%a %u' \"$(dirname \"$0\")\" > '" + (dir / "folder").string() + "'; cp \"$0\" '" +
                             (dir / "installed").string() + "'"};
  }

  std::expected<void, std::string> step(const std::string& input) {
    const fs::path file = dir / "input";
    EXPECT_TRUE(base::atomic_replace(file, input));
    // A plain file takes the place of standard input: the step gets a descriptor to read, and the
    // helper closes it afterwards.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto done = run_install_step(fd, options);
    ::close(fd);
    return done;
  }
  // Builds the input the step expects: the base64 signature, a newline, then the raw package.
  // prehashed chooses between the two minisign algorithms, ED when true and Ed when false.
  std::string signed_input(const std::string& bytes, bool prehashed = true) {
    return key.signature_base64(bytes, prehashed) + "\n" + bytes;
  }
  bool installer_ran() const { return fs::exists(dir / "installed"); }
  // The step's folders are gone afterwards; only the parent stays.
  bool left_nothing() const { return fs::is_empty(dir / "root"); }

  SigningKey key;
  testsupport::TempDir dir;
  InstallStepOptions options;
  // 70003 bytes are more than one 64 KiB block, and the different ending would reveal a lost tail.
  const std::string package = std::string(70000, 'p') + "end";
};

TEST_F(InstallStep, InstallsOnlyAVerifiedCopyInAPrivateFolder) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    std::error_code ignored;
    // Removes the copy of the round before, so that the second round cannot pass on it.
    fs::remove(dir / "installed", ignored);
    ASSERT_TRUE(step(signed_input(package, prehashed)).has_value());
    EXPECT_EQ(base::read_file(dir / "installed").value_or(""), package);
    // stat prints the octal mode and the numeric owner, so the expected text means a folder open
    // to the current user alone.
    EXPECT_EQ(base::read_file(dir / "folder").value_or(""), "700 " + std::to_string(::geteuid()) + "\n");
    EXPECT_TRUE(left_nothing());
  }
}

TEST_F(InstallStep, RefusesWhatDoesNotVerifyBeforeTheInstallerRuns) {
  SigningKey other;
  struct Case {
    const char* name;
    std::function<std::string()> input;
    std::string outcome;
  };
  // The tampered package gets one more byte after signing, so the key fits and the contents do
  // not. The package without a signature line contains no newline at which the two parts could be
  // split.
  const Case cases[] = {
      {"tampered package", [&] { return key.signature_base64(package) + "\n" + package + "!"; },
       "The update's signature does not match its contents."},
      {"another key", [&] { return other.signature_base64(package) + "\n" + package; },
       "The update was signed with another key."},
      {"no signature line", [&] { return package; }, "The update signature is not a minisign signature."},
      {"empty input", [] { return std::string(); }, "The update signature is not a minisign signature."},
      {"signature not base64", [&] { return "!!\n" + package; }, "The update signature is not valid base64."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = step(c.input());
    EXPECT_EQ(done ? "ok" : done.error(), c.outcome);
    // The cases share one folder, so a copy left by an earlier case would show here too.
    EXPECT_FALSE(installer_ran());
  }
}

TEST_F(InstallStep, LimitsFailuresAndAnOpenParent) {
  options.package_limit = package.size() - 1;
  EXPECT_EQ(step(signed_input(package)).error(), std::string(kPackageTooLarge));
  EXPECT_FALSE(installer_ran());

  // The limit goes back to its normal value; otherwise the size error would hide the installer
  // failures below.
  options.package_limit = kPackageSizeLimit;
  options.installer = {"/bin/false"};
  EXPECT_EQ(step(signed_input(package)).error(), "The installer exited with status 1.");
  EXPECT_TRUE(left_nothing());
  // A command that cannot be started is reported with the system's error text, unlike one that ran
  // and exited with a status.
  options.installer = {"/nonexistent/apt-get"};
  EXPECT_EQ(step(signed_input(package)).error(), "Could not start the installer: No such file or directory");
  EXPECT_TRUE(left_nothing());

  // A parent other users could write to is not used.
  ::chmod((dir / "root").c_str(), 0777);
  // The missing installer is still configured. The expected text therefore also shows that the
  // folder is refused before a start is tried.
  auto open = step(signed_input(package));
  EXPECT_EQ(open ? "ok" : open.error(), "The folder for the update is open to other users: " + (dir / "root").string());
  EXPECT_FALSE(installer_ran());
}

TEST(InstallStepExecutable, TheClientsOwnStepRefusesAPackageNotSignedWithTheReleaseKey) {
  SigningKey key;
  testsupport::TempDir dir;
  const std::string package = "not a release";
  ASSERT_TRUE(base::atomic_replace(dir / "input", key.signature_base64(package) + "\n" + package));
  // The single quotes keep the shell from splitting or expanding the paths, and standard error
  // goes to a file for the comparison below.
  const std::string command = "'" + zorvi::testing::client_binary().string() + "' --install-update < '" +
                              (dir / "input").string() + "' 2> '" + (dir / "errors").string() + "'";
  int status = std::system(command.c_str());
  // std::system returns a wait status, whose exit code has a meaning only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Without root the step ends at its user check, before the signature is looked at. As root it
  // gets as far as the signature and refuses the generated key. Both ways exit with 1.
  const std::string expected = ::geteuid() == 0 ? "The update was signed with another key.\n"
                                                : "The install step must run as root.\n";
  EXPECT_EQ(base::read_file(dir / "errors").value_or(""), expected);
}

}  // namespace
}  // namespace zorvi::releases::testing
