// The generator program itself: reproducible output and refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Owns a unique scratch folder and deletes it with its contents when the test leaves scope,
// including after a failed ASSERT.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "zorvi-asset-gen-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code, remove_all reports failure without throwing a filesystem error out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Runs the generator through the shell and returns its exit code, or -1 if the status is not a
// normal exit. Callers quote their own paths in args.
int run(const std::string& args) {
  std::string cmd = std::string("'") + ZORVI_TEST_ASSET_GEN + "' " + args + " 2>/dev/null";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(AssetGenerator, SameFolderGivesTheSameSource) {
  TempDir tmp;
  const std::string dir = ZORVI_TEST_FIXTURE_DIR;
  ASSERT_EQ(run("--dir '" + dir + "' --name fixture --out '" + (tmp.path / "a.cpp").string() + "'"), 0);
  ASSERT_EQ(run("--dir '" + dir + "' --name fixture --out '" + (tmp.path / "b.cpp").string() + "'"), 0);
  std::string a = slurp(tmp.path / "a.cpp");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, slurp(tmp.path / "b.cpp"));
  EXPECT_NE(a.find("zorvi::context::AssetTable fixture() noexcept"), std::string::npos);
  // No temporary file may remain beside the output after a successful run.
  EXPECT_FALSE(fs::exists(tmp.path / "a.cpp.tmp"));
}

TEST(AssetGenerator, EmptyFolderGivesAnEmptyTable) {
  TempDir tmp;
  fs::create_directory(tmp.path / "empty");
  ASSERT_EQ(run("--dir '" + (tmp.path / "empty").string() + "' --name empty --out '" + (tmp.path / "e.cpp").string() + "'"), 0);
  EXPECT_NE(slurp(tmp.path / "e.cpp").find("AssetIndex{}"), std::string::npos);
}

TEST(AssetGenerator, RefusesBadArguments) {
  TempDir tmp;
  const std::string out = "'" + (tmp.path / "x.cpp").string() + "'";
  const std::string dir = std::string("'") + ZORVI_TEST_FIXTURE_DIR + "'";
  EXPECT_NE(run("--dir '" + (tmp.path / "missing").string() + "' --name x --out " + out), 0);
  // The name becomes a function name in the generated source, so a leading digit and, below, a
  // hyphen are refused.
  EXPECT_NE(run("--dir " + dir + " --name 9lives --out " + out), 0);
  EXPECT_NE(run("--dir " + dir + " --name x-y --out " + out), 0);
  EXPECT_NE(run("--dir " + dir + " --name x"), 0);
  EXPECT_NE(run("--dir " + dir + " --name x --out " + out + " --truncate /no/such/file.js"), 0);
  EXPECT_NE(run("--bogus"), 0);
  // None of the refused runs may leave an output file behind.
  EXPECT_FALSE(fs::exists(tmp.path / "x.cpp"));
}

}  // namespace
