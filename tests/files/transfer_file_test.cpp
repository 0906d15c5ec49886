/*
 * Checks how a file is described ahead of a transfer: the media type read from its name, the
 * SHA-256 of its content, and the finished description or refusal. The first two are tried on
 * their own, on bare paths and open descriptors. The last goes through a fixture with one granted
 * folder and one outside it, which turns each result into a single string so that descriptions and
 * refusals share one table.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "file_fixture.h"
#include "files/transfer_file.h"

namespace zorvi::files {
namespace {

using testing::grant_for;
using testing::write_file;

TEST(MediaType, ByExtensionIgnoringAsciiCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/g/REPORT.PDF", "application/pdf"},
      {"/g/photo.JPeg", "image/jpeg"},
      {"/g/a.md", "text/markdown"},
      {"/g/a.svg", "image/svg+xml"},
      {"/g/a.mov", "video/quicktime"},
      {"/g/notes.markdown", "application/octet-stream"},
      {"/g/archive.tar.gz", "application/octet-stream"},
      {"/g/README", "application/octet-stream"},
      {"/g/.md", "application/octet-stream"},
      {"/g/trailing.", "application/octet-stream"},
      {"/g.md/inner", "application/octet-stream"},
      {"/g/x.\xff", "application/octet-stream"},
      {"/g/\xc3\x89t\xc3\xa9.txt", "text/plain"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(media_type_for_path(path), type);
  }
}

TEST(HashFile, ReadsFromThePositionToTheEnd) {
  testsupport::TempDir dir;
  std::string bytes(200'000, '\0');
  // 31 and 251 share no factor, so the pattern repeats after 251 bytes and not at a power of two,
  // and a block read twice or left out changes the digest. At i = 9 the byte is 279 % 251 = 28.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  write_file(dir / "big.bin", bytes);
  UniqueFd fd(::open((dir / "big.bin").c_str(), O_RDONLY));
  ASSERT_EQ(::lseek(fd.get(), 10, SEEK_SET), 10);
  auto digest = hash_file_sha256(fd.get());
  ASSERT_TRUE(digest);
  // The digest covers the 199,990 bytes from position 10 on, so the function must not seek back to
  // the start.
  EXPECT_EQ(*digest, base::sha256(std::string_view(bytes).substr(10)));
  // A descriptor that cannot be read reports the read's error.
  UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(hash_file_sha256(dir_fd.get()).error(), EISDIR);
}

class TransferPrepare : public testing::FileTree {
 protected:
  void SetUp() override {
    dir("granted/docs");
    dir("outside");
    grants.push_back(grant_for(temp / "granted"));  // read-only: reading is enough
  }
  // Joins code and message, so one comparison checks both.
  std::string outcome(const std::string& path) {
    auto r = prepare_transfer_file(grants, PathInput{path}, none);
    return r ? r->dump() : std::string(r.error().code) + " " + r.error().message;
  }
  std::vector<FileGrant> grants;
};

TEST_F(TransferPrepare, DescribesOrRefuses) {
  // The limit is inclusive: 52,428,800 bytes, 50 times 1024 times 1024, still pass and one more
  // byte doesn't.
  write_file(temp / "granted/docs/limit.bin", std::string(kTransferLimitBytes, 'a'));
  write_file(temp / "granted/docs/over.bin", std::string(kTransferLimitBytes + 1, 'a'));
  write_file(temp / "granted/docs/empty.TXT", "");
  write_file(temp / "granted/docs/Plan.md", "# plan\n");
  write_file(temp / "outside/secret.txt", "no");
  // The link ends in .pdf and its target in .md, so the media type shows which name was used. The
  // fifo below has no writer, so a plain blocking open for reading would never return.
  std::filesystem::create_symlink(temp / "granted/docs/Plan.md", temp / "granted/link.pdf");
  ::mkfifo((temp / "granted/pipe").c_str(), 0600);

  std::string limit_digest = base::sha256_hex(std::string(kTransferLimitBytes, 'a'));
  const std::pair<std::string, std::string> cases[] = {
      {canon("granted/docs/limit.bin"),
       R"({"fileName":"limit.bin","mediaType":"application/octet-stream","sha256":")" + limit_digest +
           R"(","sizeBytes":52428800})"},
      {canon("granted/docs/over.bin"), "FILE_TOO_LARGE The file exceeds the 50 MiB transfer limit."},
      {canon("granted/docs/empty.TXT"),
       R"({"fileName":"empty.TXT","mediaType":"text/plain","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","sizeBytes":0})"},
      // A link is described by its target.
      {canon("granted/link.pdf"), R"({"fileName":"Plan.md","mediaType":"text/markdown","sha256":")" +
                                      base::sha256_hex("# plan\n") + R"(","sizeBytes":7})"},
      {canon("granted/docs"), "NOT_A_FILE The path is not a regular file."},
      {canon("granted/pipe"), "NOT_A_FILE The path is not a regular file."},
      {canon("granted/docs/missing.txt"), "NOT_FOUND The file is unavailable."},
      {canon("outside/secret.txt"), "PATH_OUTSIDE_GRANTS The path is outside the folders currently granted to Zorvi."},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outcome(path), expected);
  }
}

}  // namespace
}  // namespace zorvi::files
