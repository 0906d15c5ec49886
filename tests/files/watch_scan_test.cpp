/*
 * Looks for the first entry whose name matches a pattern in a directory tree, using real folders
 * under a temporary root. Most tests build a tree below w, open w as a descriptor and hand it to
 * the walk along with its path text: the descriptor decides what is read, the text is used to
 * report a hit. Others read single sorted pages of names, or run the coroutine form, which reports
 * a cancelled scan under a different code. The tree must exist before the descriptor is opened.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>

#include "base/co.h"
#include "file_fixture.h"
#include "files/watch_scan.h"

namespace zorvi::files {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// O_PATH yields a descriptor that identifies the folder but cannot list it, so the scan has to
// open the folder again through it. A missing path gives an invalid descriptor here, and the
// failure shows up later, in the scan.
UniqueFd folder(const std::string& path) { return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

class Scan : public testing::FileTree {
 protected:
  // A failed walk and a walk without a match both come back as nullopt, but the failure is also
  // recorded by EXPECT. ASSERT cannot be used in a function that returns a value.
  std::optional<std::string> first_match(const std::string& query, bool recursive = true,
                                         const WatchToken* token = nullptr) {
    auto pattern = compile_name_pattern(query);
    EXPECT_TRUE(pattern);
    // The temporary descriptor lives until the end of this full expression, so it stays open for
    // the whole walk.
    auto found = walk_watch_directory(folder(canon("w")).get(), canon("w"), 0, recursive, *pattern, token);
    EXPECT_TRUE(found) << (found ? "" : found.error().message);
    return found ? *found : std::nullopt;
  }
};

TEST_F(Scan, NamesBeforeFoldersInTheirOrders) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below w
    std::vector<std::string> folders;
    std::string query;
    bool recursive;
    std::optional<std::string> expected;  // below w
  };
  // Matching ignores case while ordering does not: "*.TXT" matches all three names of the first
  // case, and A.txt wins because 'A' (0x41) sorts before 'a' (0x61).
  const std::vector<Case> cases = {
      {"ordinal order of names", {"b.txt", "a.txt", "A.txt"}, {}, "*.TXT", true, "A.txt"},
      {"the folder's own match wins", {"x/aaa.md", "zzz.md"}, {}, "*.md", true, "zzz.md"},
      {"folders entered in descending order", {"x/hit.md", "y/hit.md"}, {}, "*.md", true, "y/hit.md"},
      {"a matching folder before its content", {"docs.md/inner.md"}, {}, "*.md", true, "docs.md"},
      {"an empty folder matches too", {}, {"build"}, "BUILD", true, "build"},
      {"not recursive stays at the top", {"x/hit.md"}, {}, "*.md", false, std::nullopt},
      {"no match", {"a.txt", "x/b.txt"}, {}, "*.md", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty w, or a file of the case before could be the first match.
    fs::remove_all(temp / "w");
    dir("w");
    for (const auto& f : c.files) write_file(temp / "w" / f, "");
    for (const auto& d : c.folders) dir("w/" + d);
    auto found = first_match(c.query, c.recursive);
    EXPECT_EQ(found, c.expected ? std::optional<std::string>(canon("w/" + *c.expected)) : std::nullopt);
  }
}

TEST_F(Scan, DepthAndLinks) {
  std::string path = "w";
  // dN lies N levels below w and holds atN.md, so the name that is found tells how deep the walk
  // went.
  for (int level = 1; level <= 17; ++level) {
    path += "/d" + std::to_string(level);
    dir(path);
    write_file(temp / path / ("at" + std::to_string(level) + ".md"), "");
  }
  // A folder 16 levels below is examined; one 17 levels below is not.
  EXPECT_TRUE(first_match("at16.md"));
  EXPECT_FALSE(first_match("at17.md"));

  // target lies beside w, so inside.md can be reached through the link alone. The link's own name
  // is tested like any other entry, but the link is not entered.
  dir("target");
  write_file(temp / "target/inside.md", "");
  fs::create_symlink(temp / "target", temp / "w/link");
  EXPECT_FALSE(first_match("inside.md"));
  EXPECT_EQ(first_match("link"), canon("w/link"));
}

TEST_F(Scan, PagesHoldAtMost200Entries) {
  dir("w");
  // Starting at 1000 keeps every name at four digits, e1000 to e1449, so ordinal order equals
  // numeric order.
  for (int i = 0; i < 450; ++i) write_file(temp / "w" / ("e" + std::to_string(1000 + i)), "");
  std::vector<std::size_t> sizes;
  std::optional<std::string> cursor;
  UniqueFd w = folder(canon("w"));
  for (bool more = true; more;) {
    auto page = read_watch_page(w.get(), canon("w"), cursor, PageDirection::Ascending, nullptr);
    ASSERT_TRUE(page);
    sizes.push_back(page->entries.size());
    more = page->more;
    // The next page starts after this name. If the cursor entry were read again, the last page
    // would hold 52 names instead of 50.
    cursor = page->entries.back().name;
    ASSERT_TRUE(std::is_sorted(page->entries.begin(), page->entries.end(), page_order_less));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  auto descending = read_watch_page(w.get(), canon("w"), std::nullopt, PageDirection::Descending, nullptr);
  EXPECT_EQ(descending->entries.front().name, "e1449");
  EXPECT_EQ(descending->entries.back().name, "e1250");

  // Exactly 200 names remain, e1000 to e1199: a full page with nothing behind it must not announce
  // more.
  for (int i = 200; i < 450; ++i) fs::remove(temp / "w" / ("e" + std::to_string(1000 + i)));
  auto exact = read_watch_page(w.get(), canon("w"), std::nullopt, PageDirection::Ascending, nullptr);
  EXPECT_EQ(exact->entries.size(), 200u);
  EXPECT_FALSE(exact->more);
  EXPECT_EQ(first_match("e1199"), canon("w/e1199"));
}

TEST_F(Scan, CancelledAndUnreadable) {
  dir("w/sub");
  WatchToken token;
  token.cancel();
  auto pattern = compile_name_pattern("*.md");
  auto walked = walk_watch_directory(folder(canon("w")).get(), canon("w"), 0, true, *pattern, &token);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error(), FileCommandError("FILE_COMMAND_CANCELLED", "The local file command was cancelled."));

  // Blocks until the coroutine has delivered its result. The coroutine works with the raw
  // descriptor and a pointer to the promise, both locals of this lambda, so returning earlier
  // would leave it with dead objects.
  auto run = [&](std::string directory, WatchToken t) {
    std::promise<FileResult<std::optional<std::string>>> done;
    auto future = done.get_future();
    auto shared = std::make_shared<NamePattern>(std::move(*compile_name_pattern("*.md")));
    UniqueFd fd = folder(directory);
    // Everything is passed as a parameter, not captured: parameters are kept in the coroutine
    // frame, while the closure itself is gone after this statement.
    base::spawn_detached([](int f, std::string d, std::shared_ptr<NamePattern> p, WatchToken k,
                            std::promise<FileResult<std::optional<std::string>>>* out) -> base::Awaitable<void> {
      out->set_value(co_await scan_watch_directory(f, std::move(d), std::move(p), std::move(k), true));
    }(fd.get(), std::move(directory), shared, std::move(t), &done));
    return future.get();
  };
  EXPECT_EQ(run(canon("w"), token).error(), FileCommandError("WATCH_CANCELLED", "The file watch was cancelled."));
  EXPECT_EQ(run(canon("missing"), WatchToken()).error(),
            FileCommandError("FILE_IO_ERROR", "Could not read the directory."));
  auto clean = run(canon("w"), WatchToken());
  ASSERT_TRUE(clean);
  // The outer result holds a value and the inner optional is empty: no match is not an error.
  EXPECT_FALSE(*clean);
}

// An unreadable subfolder that the folder pass enters ends the whole scan, even when a folder it
// would have entered next holds a match.
TEST_F(Scan, AnUnreadableSubfolderEndsTheScan) {
  open_to_others();
  // Folders are entered in descending order, so z-locked comes before a-open and its match.
  dir("w/z-locked");
  write_file(temp / "w/a-open/hit.md", "");
  ::chmod((temp / "w/z-locked").c_str(), 0);
  auto pattern = compile_name_pattern("*.md");
  UniqueFd w = folder(canon("w"));
  // Mode 0 does not keep root out, so the walk has to run as an ordinary user for the folder to be
  // unreadable.
  auto walked = testing::as_ordinary_user(
      [&] { return walk_watch_directory(w.get(), canon("w"), 0, true, *pattern, nullptr); });
  ASSERT_FALSE(walked) << (walked && *walked ? **walked : "no match");
  EXPECT_EQ(walked.error(), FileCommandError("FILE_IO_ERROR", "Could not read the directory."));
  // Its own name is still tested, before any folder is entered.
  auto named = compile_name_pattern("z-*");
  EXPECT_EQ(testing::as_ordinary_user([&] { return walk_watch_directory(w.get(), canon("w"), 0, true, *named, nullptr); }),
            FileResult<std::optional<std::string>>(canon("w/z-locked")));
  ::chmod((temp / "w/z-locked").c_str(), 0755);
}

// The walk goes by the descriptor it was given: the folder moved aside and a link to another
// folder put at its path changes nothing it sees.
TEST_F(Scan, AFolderSwappedForALinkIsNotFollowed) {
  dir("w/sub");
  write_file(temp / "w/sub/inside.md", "");
  write_file(temp / "outside/sub/outside.md", "");
  UniqueFd w = folder(canon("w"));
  fs::rename(temp / "w", temp / "w-moved");
  fs::create_directory_symlink(temp / "outside", temp / "w");
  auto pattern = compile_name_pattern("*.md");
  auto walked = walk_watch_directory(w.get(), canon("w"), 0, true, *pattern, nullptr);
  ASSERT_TRUE(walked);
  // The file now lies below w-moved, but the hit is still reported under the path text given to
  // the walk.
  EXPECT_EQ(*walked, canon("w/sub/inside.md"));
}

}  // namespace
}  // namespace zorvi::files
