/*
 * Checks which requested paths the granted folders allow, and that a later open still reaches what
 * was checked. authorize_path takes a raw path and the grants, resolves the path and gives back
 * either the resolved path with its matching grant or an error code and message. Other tests keep
 * such a result, change the tree beneath it and expect its open calls to refuse. The last part
 * tests the walk below a root descriptor in two implementations, which must give the same answers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "file_fixture.h"
#include "files/path_authorization.h"

namespace zorvi::files {
namespace {

using testing::grant_for;
using testing::write_file;

class PathAuthorization : public testing::FileTree {
 protected:
  // The layout sets up near misses. "data" is a prefix of "database" but a different folder, and
  // "private" lies inside "work" with a stricter grant. One link leads to an ungranted folder, one
  // to a granted one and one nowhere.
  void SetUp() override {
    work = dir("work");
    dir("work/private");
    dir("data");
    dir("database");
    dir("outside");
    write_file(temp / "outside/secret.txt", "secret");
    write_file(temp / "work/file.txt", "file");
    std::filesystem::create_directory_symlink(temp / "outside", temp / "work/link-out");
    std::filesystem::create_directory_symlink(temp / "data", temp / "work/link-in");
    std::filesystem::create_symlink(temp / "nowhere", temp / "work/dangling");
    // The outer "work" grant stands before the nested one, so a search that stopped at the first
    // match would wrongly allow writing in "private".
    grants = {grant_for(temp / "work", true), grant_for(temp / "work/private", false), grant_for(temp / "data"),
              grant_for(temp / "database")};
  }
  std::filesystem::path work;
  std::vector<FileGrant> grants;
};

TEST_F(PathAuthorization, CaseTable) {
  std::string W = canon("work");
  // Builds a path of exactly 4096 bytes. Each round adds a slash and 200 letters while that still
  // fits, and the last component fills the rest. With a W of 20 bytes, 20 rounds give 4040, then a
  // slash and 55 letters make 4096. Components stay under the 255-byte limit Linux sets on a name.
  std::string long_ok = W;
  while (long_ok.size() + 201 <= 4096) long_ok += "/" + std::string(200, 'a');
  long_ok += "/" + std::string(4096 - long_ok.size() - 1, 'b');
  ASSERT_EQ(long_ok.size(), 4096u);

  struct Case {
    std::string what;
    std::string path;
    Access access;
    ResolveMode mode;
    std::string expected;  // the resolved path, or "CODE message"
    // Left empty for refused cases, where it is not compared.
    std::string grant = "";  // the matching grant's folder when authorised
  };
  const auto R = Access::Read;
  const auto Wr = Access::Write;
  const auto F = ResolveMode::Full;
  const auto L = ResolveMode::Leaf;
  // Full mode follows links on the way, so a path through link-out ends outside, while Leaf mode
  // keeps the final name and treats link-out as an item of "work". The deepest matching grant
  // decides alone: a write in "private" is refused although "work" is writable. Matching goes by
  // whole components, so "privateer" belongs to "work". The NUL case passes its length, since the
  // literal would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"empty", "", R, F, "INVALID_PATH A valid path is required."},
      {"too long", "/" + std::string(4096, 'a'), R, F, "INVALID_PATH A valid path is required."},
      {"exactly 4096 bytes", long_ok, R, F, long_ok, W},
      {"relative", "notes.txt", R, F, "INVALID_PATH An absolute path is required."},
      {"relative with folders", "work/notes.txt", R, L, "INVALID_PATH An absolute path is required."},
      {"NUL", W + std::string("/a\0b", 4), R, F, "INVALID_PATH The path is invalid."},
      {"existing file, extra separators", root + "//work/./file.txt", R, F, W + "/file.txt", W},
      {"new name", W + "/new.txt", Wr, F, W + "/new.txt", W},
      {"missing levels", W + "/new1/new2/file.txt", Wr, F, W + "/new1/new2/file.txt", W},
      {"dot-dot over a missing folder", W + "/missing/../file.txt", R, F, W + "/file.txt", W},
      {"dot-dot out of the grant", W + "/../outside/secret.txt", R, F,
       "PATH_OUTSIDE_GRANTS The path is outside the folders currently granted to Zorvi."},
      {"link leading out", W + "/link-out/secret.txt", R, F,
       "PATH_OUTSIDE_GRANTS The path is outside the folders currently granted to Zorvi."},
      {"link itself in leaf mode", W + "/link-out", Wr, L, W + "/link-out", W},
      {"link leading into another grant", W + "/link-in/x", R, F, canon("data") + "/x", canon("data")},
      {"prefix is not a component", canon("database") + "/x", R, F, canon("database") + "/x", canon("database")},
      {"write in the nested read-only grant", W + "/private/x", Wr, F,
       "GRANT_READ_ONLY The matching folder grant is read-only."},
      {"read in the nested read-only grant", W + "/private/x", R, F, W + "/private/x", W + "/private"},
      {"write beside it", W + "/privateer", Wr, F, W + "/privateer", W},
      {"dangling link is an item", W + "/dangling", Wr, F, W + "/dangling", W},
      {"name below a dangling link", W + "/dangling/new.txt", Wr, F, W + "/dangling/new.txt", W},
      {"leaf of the root", "/", Wr, L, "INVALID_PATH The path has no parent."},
      {"leaf ending in dot-dot", W + "/..", Wr, L, "INVALID_PATH The path has no final component."},
      {"leaf dot-dot in the parent", W + "/private/../y", Wr, L, W + "/y", W},
      {"outside every grant", "/nonexistent-top/x", R, F,
       "PATH_OUTSIDE_GRANTS The path is outside the folders currently granted to Zorvi."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = authorize_path(grants, c.path, c.access, c.mode, none);
    if (r) {
      EXPECT_EQ(r->path, c.expected);
      EXPECT_EQ(r->grant->path, c.grant);
      EXPECT_EQ(r->root, c.grant);
    } else {
      // Code and message are joined by a space to match the form used in the table.
      EXPECT_EQ(std::string(r.error().code) + " " + r.error().message, c.expected);
    }
  }
}

TEST_F(PathAuthorization, GrantsThatNoLongerStandMatchNothing) {
  std::string W = canon("work");
  EXPECT_EQ(authorize_path({}, W + "/file.txt", Access::Read, ResolveMode::Full, none).error().code,
            code::kPathOutsideGrants);

  // Two grants of one folder: the earlier one answers.
  std::vector<FileGrant> twice = {grant_for(temp / "data"), grant_for(temp / "data", true)};
  auto first = authorize_path(twice, canon("data"), Access::Read, ResolveMode::Full, none);
  ASSERT_TRUE(first);
  // The result points into the vector that was passed in, so that vector must outlive it and must
  // not be resized meanwhile.
  EXPECT_EQ(first->grant, &twice[0]);

  // Another folder moved in under the granted name is not the folder that was granted.
  auto data = grant_for(temp / "data");
  // The path string stays the same while the folder behind it changes, so comparing paths alone
  // would not notice the swap.
  std::filesystem::rename(temp / "data", temp / "data-old");
  dir("data");
  auto swapped = authorize_path({data}, canon("data") + "/x", Access::Read, ResolveMode::Full, none);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().code, code::kPathOutsideGrants);
  EXPECT_EQ(current_grant_root(data, none), std::nullopt);

  // A granted folder whose own name became a link.
  auto db = grant_for(temp / "database");
  // The link leads to the very folder that was granted, yet the grant still fails, because the
  // granted name itself must not be a link.
  std::filesystem::rename(temp / "database", temp / "database-real");
  std::filesystem::create_directory_symlink(temp / "database-real", temp / "database");
  auto linked = authorize_path({db}, canon("database") + "/x", Access::Read, ResolveMode::Full, none);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, code::kPathOutsideGrants);

  // A grant holding the application's own folders reaches nothing.
  dir("work/appdata");
  ProtectedFolders app{{canon("work/appdata")}};
  // file.txt is not inside appdata, but it is refused too: the "work" grant drops out as a whole,
  // not just the protected part of it.
  EXPECT_EQ(authorize_path(grants, W + "/file.txt", Access::Read, ResolveMode::Full, app).error().code,
            code::kPathOutsideGrants);
  EXPECT_EQ(authorize_path(grants, W + "/appdata/x", Access::Read, ResolveMode::Full, app).error().code,
            code::kPathOutsideGrants);
}

TEST_F(PathAuthorization, ALinkSwappedInAfterTheCheckLeadsNowhere) {
  dir("work/sub");
  write_file(temp / "work/sub/notes.txt", "mine");
  auto checked = authorize_path(grants, canon("work/sub/notes.txt"), Access::Read, ResolveMode::Full, none);
  ASSERT_TRUE(checked);
  // Opening works before anything is changed, so the later refusals can only come from the swaps.
  auto fd = checked->open(O_RDONLY);
  ASSERT_TRUE(fd);

  // The folder on the way becomes a link to the outside...
  std::filesystem::rename(temp / "work/sub", temp / "work/sub-moved");
  std::filesystem::create_directory_symlink(temp / "outside", temp / "work/sub");
  write_file(temp / "outside/notes.txt", "secret");
  // The result holds no finished answer: each open walks the path again and stops at the link with
  // ELOOP. open_parent fails as well, because here the parent folder is itself the link.
  EXPECT_EQ(checked->open(O_RDONLY).error(), ELOOP);
  EXPECT_EQ(checked->open_parent().error(), ELOOP);

  // ...or the file itself does.
  std::filesystem::remove(temp / "work/sub");
  // Removing the link leaves its target alone, so the real folder can go back and only the file is
  // swapped next.
  std::filesystem::rename(temp / "work/sub-moved", temp / "work/sub");
  std::filesystem::remove(temp / "work/sub/notes.txt");
  std::filesystem::create_symlink(temp / "outside/secret.txt", temp / "work/sub/notes.txt");
  EXPECT_EQ(checked->open(O_RDONLY).error(), ELOOP);

  // ...or the granted folder is swapped for another one.
  std::filesystem::rename(temp / "work", temp / "work-old");
  // The new tree holds real folders and a real file, so no link gives it away. ESTALE reports that
  // the folder now at the granted path is not the one that was checked.
  dir("work/sub");
  write_file(temp / "work/sub/notes.txt", "planted");
  EXPECT_EQ(checked->open(O_RDONLY).error(), ESTALE);
}

TEST(ResolveRequestPath, LeafKeepsTheFinalNameAsWritten) {
  // x need not exist, since the ".." after it cancels it. The trailing dot belongs to the name and
  // must stay. The expected value uses the canonical form of /tmp because /tmp may itself be a
  // link.
  auto r = resolve_request_path("/tmp/x/../y.", ResolveMode::Leaf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, *base::canonical_existing("/tmp") + "/y.");
}

}  // namespace
}  // namespace zorvi::files

namespace zorvi::files {
namespace {

class Beneath : public testing::FileTree {};

TEST_F(Beneath, BothWalksRefuseLinksAndClimbing) {
  dir("root/sub");
  dir("outside");
  testing::write_file(temp / "root/sub/file", "x");
  testing::write_file(temp / "outside/secret", "s");
  std::filesystem::create_directory_symlink(temp / "outside", temp / "root/out");
  std::filesystem::create_symlink(temp / "root/sub/file", temp / "root/sub/alias");
  ::mkfifo((temp / "root/fifo").c_str(), 0600);
  // O_PATH is enough here, as the descriptor only serves as the starting point for relative
  // lookups.
  UniqueFd root_fd(::open((temp / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    const char* relative;
    int flags;
    bool opens;
  };
  // An empty path opens the root itself. Links are refused wherever they lead: "sub/alias" points
  // to a file inside the root and still fails, even with O_PATH. "../root/sub/file" would end
  // inside the root but has to climb out first, and an absolute path would ignore the root
  // altogether.
  const Case cases[] = {
      {"", O_PATH, true},
      {"sub/file", O_RDONLY, true},
      {"sub//./file", O_RDONLY, true},
      {"out/secret", O_RDONLY, false},
      {"out", O_PATH, false},
      {"sub/alias", O_RDONLY, false},
      {"sub/alias", O_PATH, false},
      {"../root/sub/file", O_RDONLY, false},
      {"/etc/hostname", O_RDONLY, false},
      {"fifo", O_RDONLY | O_NONBLOCK, true},  // opens at once, never waits for a writer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // Both walks get the same input and must agree, so a change to the rules of one has to be made
    // in the other.
    EXPECT_EQ(open_beneath(root_fd.get(), c.relative, c.flags).has_value(), c.opens);
    EXPECT_EQ(open_beneath_by_components(root_fd.get(), c.relative, c.flags).has_value(), c.opens);
  }
}

}  // namespace
}  // namespace zorvi::files
