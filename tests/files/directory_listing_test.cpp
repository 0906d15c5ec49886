#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "base/base64.h"
#include "file_fixture.h"
#include "files/directory_listing.h"
#include "files/name_folding.h"

namespace zorvi::files {
namespace {

using testing::grant_for;
using testing::write_file;

class Listing : public testing::FileTree {
 protected:
  std::vector<FileGrant> grants;
  std::filesystem::path folder;
  void SetUp() override {
    folder = dir("g");
    grants = {grant_for(folder)};
  }
  FileResult<FileJson> list(std::optional<std::string> cursor = std::nullopt, std::uint64_t limit = 100,
                            std::string path = "") {
    ListInput in{path.empty() ? canon("g") : path, std::move(cursor), limit};
    return list_directory_page(grants, in, nullptr, none);
  }
  std::vector<std::string> names(const FileJson& page) {
    std::vector<std::string> out;
    for (const auto& e : page["entries"]) out.push_back(e["name"]);
    return out;
  }
};

TEST_F(Listing, OrdersByFoldedNameThenRawBytes) {
  for (const char* n : {"b", "A", "a", "Readme.md", "README.md", "z", "\xC3\x84", "\xC4\xB0x", "iz"})
    write_file(folder / n, "");
  auto page = list();
  ASSERT_TRUE(page) << page.error().message;
  // Ä folds to ä (0xC3 0xA4) and sorts after z; İ folds to "i" + U+0307, so İx follows iz.
  EXPECT_EQ(names(*page), (std::vector<std::string>{"A", "a", "b", "iz", "\xC4\xB0x", "README.md", "Readme.md", "z",
                                                    "\xC3\x84"}));
  EXPECT_TRUE((*page)["nextCursor"].is_null());
  EXPECT_EQ((*page)["path"], canon("g"));
}

// ASCII letters fold to lower case and nothing else changes, at every offset and length.
std::string ascii_lower(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Names of every length up to past two words, and the longest, differing at the bytes around
// the letters: each comes back whole, in key order.
TEST_F(Listing, AsciiNamesOfEveryLengthKeepTheirKeyOrder) {
  std::vector<std::string> made;
  for (std::size_t length = 1; length <= 20; ++length) {
    for (char last : {'@', 'A', 'Z', '[', '`', 'a', 'z', '{'}) {
      std::string name(length - 1, length % 2 ? 'M' : 'm');
      name += last;
      made.push_back(name);
    }
  }
  for (std::string name : std::vector<std::string>{".a", "..a", "...", std::string(255, 'Q'), std::string(254, 'q') + "R"}) made.push_back(name);
  std::sort(made.begin(), made.end());
  made.erase(std::unique(made.begin(), made.end()), made.end());
  for (const auto& name : made) write_file(folder / name, "");
  std::sort(made.begin(), made.end(), [](const std::string& a, const std::string& b) {
    return std::pair(ascii_lower(a), a) < std::pair(ascii_lower(b), b);
  });
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  do {
    auto page = list(cursor, 64);
    ASSERT_TRUE(page) << page.error().message;
    for (const auto& e : (*page)["entries"]) {
      seen.push_back(e["name"]);
      EXPECT_EQ(e["path"], canon("g") + "/" + seen.back());
    }
    cursor = (*page)["nextCursor"].is_null() ? std::nullopt : std::optional<std::string>((*page)["nextCursor"]);
  } while (cursor && seen.size() <= made.size());
  EXPECT_EQ(seen, made);
}

// Keys with equal folded names: the cursor's raw name decides, also for a name made meanwhile.
TEST_F(Listing, PagesBetweenEqualFoldedNames) {
  for (const char* n : {"readme.md", "Readme.md", "README.md", "readme.mD"}) write_file(folder / n, "");
  std::vector<std::string> seen;
  auto page = list(std::nullopt, 1);
  ASSERT_TRUE(page);
  seen.push_back(names(*page).at(0));
  write_file(folder / "ReadMe.md", "");  // after "README.md", before "Readme.md"
  while (!(*page)["nextCursor"].is_null() && seen.size() < 10) {
    page = list((*page)["nextCursor"].get<std::string>(), 1);
    ASSERT_TRUE(page) << page.error().message;
    auto got = names(*page);
    seen.insert(seen.end(), got.begin(), got.end());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"README.md", "ReadMe.md", "Readme.md", "readme.mD", "readme.md"}));
}

TEST_F(Listing, EntriesDescribeTheItemItself) {
  write_file(folder / "f.txt", "12345");
  dir("g/sub");
  std::filesystem::create_directory_symlink(folder / "sub", folder / "link");
  struct timeval times[2] = {{0, 0}, {-1, 0}};  // modified before 1970
  ::utimes((folder / "f.txt").c_str(), times);
  auto page = list();
  ASSERT_TRUE(page);
  const auto& e = (*page)["entries"];
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].dump(), R"({"createdAt":)" + e[0]["createdAt"].dump() +
                             R"(,"modifiedAt":null,"name":"f.txt","path":")" + canon("g/f.txt") +
                             R"(","sizeBytes":5,"type":"file"})");
  EXPECT_EQ(e[1]["type"], "symlink");
  EXPECT_EQ(e[2]["type"], "directory");
  ::utimes((folder / "f.txt").c_str(), nullptr);
}

TEST_F(Listing, PagesWithKeyCursors) {
  for (int i = 0; i < 5; ++i) write_file(folder / ("n" + std::to_string(i)), "");
  auto exact = list(std::nullopt, 5);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->at("entries").size(), 5u);
  EXPECT_TRUE(exact->at("nextCursor").is_null());

  auto first = list(std::nullopt, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(names(*first), (std::vector<std::string>{"n0", "n1"}));
  std::string cursor = first->at("nextCursor");
  // An entry deleted and one created meanwhile: the next page starts after the key.
  std::filesystem::remove(folder / "n1");
  write_file(folder / "n10", "");
  auto second = list(cursor, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(names(*second), (std::vector<std::string>{"n10", "n2"}));
  auto third = list(second->at("nextCursor").get<std::string>(), 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(names(*third), (std::vector<std::string>{"n3", "n4"}));
  EXPECT_TRUE(third->at("nextCursor").is_null());

  // Offset cursors bound to the folder work too.
  std::string dir_text = canon("g");
  auto offset = [&](std::uint64_t n) { return encode_offset_cursor(n, cursor_binding_digest({"list", dir_text})); };
  EXPECT_EQ(names(*list(offset(0), 2)), (std::vector<std::string>{"n0", "n10"}));
  EXPECT_EQ(names(*list(offset(3), 10)), (std::vector<std::string>{"n3", "n4"}));
  auto past = list(offset(5), 10);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->at("entries").empty());
  EXPECT_TRUE(past->at("nextCursor").is_null());
}

// Folders many times a page: every entry on exactly one page, in key order, whatever the page size.
TEST_F(Listing, PagesOfALargeFolderHoldEveryEntryOnce) {
  std::vector<DirectoryItem> expected;
  for (int i = 0; i < 150; ++i) {
    for (std::string name : {"N" + std::to_string(i), "n" + std::to_string(i)}) {
      write_file(folder / name, "");
      expected.push_back({fold_name(name), name, 0});
    }
  }
  std::sort(expected.begin(), expected.end(), key_less);
  std::vector<std::string> expected_names;
  for (const auto& item : expected) expected_names.push_back(item.raw);
  for (std::uint64_t limit : {1u, 7u, 31u, 32u, 33u, 64u, 200u}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    do {
      auto page = list(cursor, limit);
      ASSERT_TRUE(page) << page.error().message;
      auto got = names(*page);
      EXPECT_LE(got.size(), limit);
      seen.insert(seen.end(), got.begin(), got.end());
      cursor = (*page)["nextCursor"].is_null() ? std::nullopt : std::optional<std::string>((*page)["nextCursor"]);
    } while (cursor && seen.size() <= expected_names.size());
    EXPECT_EQ(seen, expected_names);
  }
}

// One reader from folder to folder: each read answers for its own folder alone.
TEST_F(Listing, AReaderKeptAcrossFoldersSelectsEachAlone) {
  auto large = dir("large");
  auto small = dir("small");
  for (int i = 0; i < 100; ++i) write_file(large / (std::string(40, 'x') + std::to_string(100 + i)), "");
  for (const char* n : {"c", "B", "a"}) write_file(small / n, "");
  struct Case {
    std::filesystem::path folder;
    std::optional<DirectoryItem> after;
    std::uint64_t n;
    std::vector<std::string> expected;
    bool more;
  };
  const std::string x(40, 'x');
  const std::vector<Case> cases = {
      {large, std::nullopt, 3, {x + "100", x + "101", x + "102"}, true},
      {small, std::nullopt, 10, {"a", "B", "c"}, false},
      {large, DirectoryItem{x + "196", x + "196", 0}, 10, {x + "197", x + "198", x + "199"}, false},
      {small, DirectoryItem{"a", "a", 0}, 1, {"B"}, true},
      {large, DirectoryItem{x + "150", x + "150", 0}, 2, {x + "151", x + "152"}, true},
      {small, DirectoryItem{"c", "c", 0}, 5, {}, false},
  };
  DirectoryReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.filename().string() + " " + std::to_string(c.n));
    UniqueFd fd(::open(c.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto selection = reader.read(fd.get(), c.after ? &*c.after : nullptr, c.n, nullptr);
    ASSERT_TRUE(selection) << selection.error().message;
    std::vector<std::string> got;
    for (const auto& item : selection->items) got.push_back(item.raw);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(selection->more, c.more);
  }
}

// One reader through reads of every size and start, after a larger folder and between them:
// each answers what a sort of the whole folder would.
TEST_F(Listing, AReaderAnswersEachReadAsASortWould) {
  auto many = dir("many");
  auto few = dir("few");
  std::vector<DirectoryItem> all;
  for (int i = 0; i < 150; ++i) {
    std::string name = (i % 3 == 0 ? "Item-" : i % 3 == 1 ? "item-" : "\xC3\x84item-") + std::to_string(i * 7 % 150);
    write_file(many / name, "");
    all.push_back({fold_name(name), name, 0});
  }
  for (int i = 0; i < 400; ++i) write_file(few / ("z" + std::to_string(i)), "");  // grows the reader first
  std::sort(all.begin(), all.end(), key_less);
  DirectoryReader reader;
  {
    UniqueFd fd(::open(few.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(reader.read(fd.get(), nullptr, 1000, nullptr));
  }
  for (std::uint64_t n : {1u, 2u, 31u, 63u, 64u, 65u, 149u, 150u, 1000u}) {
    for (std::size_t start : {0u, 1u, 40u, 99u, 149u, 150u}) {
      SCOPED_TRACE(std::to_string(n) + " after " + std::to_string(start));
      const DirectoryItem* after = start == 0 ? nullptr : &all[start - 1];
      std::vector<std::string> expected;
      for (std::size_t i = start; i < all.size() && expected.size() < n; ++i) expected.push_back(all[i].raw);
      UniqueFd fd(::open(many.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      auto selection = reader.read(fd.get(), after, n, nullptr);
      ASSERT_TRUE(selection) << selection.error().message;
      std::vector<std::string> got;
      for (const auto& item : selection->items) got.push_back(item.raw);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(selection->more, start + n < all.size());
    }
  }
}

TEST_F(Listing, CursorAndLimitErrors) {
  dir("other");
  grants.push_back(grant_for(temp / "other"));
  write_file(folder / "a", "");
  write_file(folder / "b", "");
  std::string other_cursor =
      encode_key_cursor(cursor_binding_digest({"list", kListSortTag, canon("other")}), DirectoryItem{"a", "a", 0});
  std::string digest = cursor_binding_digest({"list", kListSortTag, canon("g")});
  auto b64 = [](std::string_view s) { return base::base64url_encode(s); };
  struct Case {
    std::string what;
    std::string cursor;
    std::uint64_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"limit 0", "", 0, "INVALID_LIMIT limit must be between 1 and 200."},
      {"limit 201", "", 201, "INVALID_LIMIT limit must be between 1 and 200."},
      {"limit 200", "", 200, "ok"},
      {"other folder", other_cursor, 10, "INVALID_CURSOR The cursor does not belong to this directory."},
      {"version 3", b64("3:abc"), 10, "INVALID_CURSOR The cursor version is invalid."},
      {"no binding", b64("1:5"), 10, "INVALID_CURSOR The cursor does not belong to this query."},
      {"only a one", b64("1"), 10, "INVALID_CURSOR The cursor is invalid."},
      {"not a number", b64("1:x:" + digest), 10, "INVALID_CURSOR The cursor is invalid."},
      {"padding", b64("1:5") + "=", 10, "INVALID_CURSOR The cursor is invalid."},
      {"plus sign", "MToy+", 10, "INVALID_CURSOR The cursor is invalid."},
      {"slash", "MToy/", 10, "INVALID_CURSOR The cursor is invalid."},
      {"not UTF-8", b64("1:\xFF"), 10, "INVALID_CURSOR The cursor is invalid."},
      {"empty raw name", b64("2:" + digest + ":" + b64("a") + ":"), 10, "INVALID_CURSOR The cursor is invalid."},
      {"missing raw name", b64("2:" + digest + ":" + b64("a")), 10, "INVALID_CURSOR The cursor is invalid."},
      {"too long", encode_key_cursor(digest, DirectoryItem{std::string(600, 'x'), std::string(600, 'x'), 0}), 10,
       "INVALID_CURSOR The cursor is invalid."},
      {"key cursor", encode_key_cursor(digest, DirectoryItem{"a", "a", 0}), 10, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = list(c.cursor.empty() ? std::nullopt : std::optional(c.cursor), c.limit);
    EXPECT_EQ(r ? "ok" : std::string(r.error().code) + " " + r.error().message, c.expected);
  }
  // The limit is judged before the folder.
  auto r = list(std::nullopt, 0, canon("g/missing"));
  EXPECT_EQ(r.error().code, code::kInvalidLimit);
}

TEST_F(Listing, FolderErrors) {
  write_file(folder / "f.txt", "x");
  std::filesystem::create_symlink(folder / "nowhere", folder / "dangling");
  EXPECT_EQ(list(std::nullopt, 10, canon("g/missing")).error(), FileCommandError("NOT_FOUND", "The directory is unavailable."));
  EXPECT_EQ(list(std::nullopt, 10, canon("g/dangling")).error().code, code::kNotFound);
  EXPECT_EQ(list(std::nullopt, 10, canon("g/f.txt")).error(), FileCommandError("NOT_A_DIRECTORY", "The path is not a directory."));
  auto empty = dir("g/empty");
  auto page = list(std::nullopt, 10, canon("g/empty"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->dump(), R"({"entries":[],"nextCursor":null,"path":")" + canon("g/empty") + "\"}");
  // A name that is not text cannot be reported.
  write_file(folder / "bad\xFF", "");
  EXPECT_EQ(list().error(), FileCommandError("FILE_IO_ERROR", "The local file worker stopped unexpectedly."));
}

// The cursor is judged before the folder is read: a folder that cannot be read answers for a
// good cursor, a bad cursor is INVALID_CURSOR either way.
TEST_F(Listing, ACursorIsJudgedBeforeTheFolderIsRead) {
  open_to_others();
  auto locked = dir("g/locked");
  write_file(locked / "a", "");
  ::chmod(locked.c_str(), 0311);  // can be passed through, not listed
  std::string digest = cursor_binding_digest({"list", kListSortTag, canon("g/locked")});
  std::string offset_digest = cursor_binding_digest({"list", canon("g/locked")});
  struct Case {
    const char* what;
    std::optional<std::string> cursor;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no cursor", std::nullopt, "FILE_IO_ERROR Could not read the directory."},
      {"a good key cursor", encode_key_cursor(digest, DirectoryItem{"a", "a", 0}),
       "FILE_IO_ERROR Could not read the directory."},
      {"a good offset cursor", encode_offset_cursor(1, offset_digest), "FILE_IO_ERROR Could not read the directory."},
      {"a bad cursor", "MToy+", "INVALID_CURSOR The cursor is invalid."},
      {"a key cursor of another folder", encode_key_cursor(cursor_binding_digest({"list", kListSortTag, canon("g")}),
                                                           DirectoryItem{"a", "a", 0}),
       "INVALID_CURSOR The cursor does not belong to this directory."},
      {"an offset cursor of another query", encode_offset_cursor(1, "x"),
       "INVALID_CURSOR The cursor does not belong to this query."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = testing::as_ordinary_user([&] { return list(c.cursor, 10, canon("g/locked")); });
    EXPECT_EQ(r ? "ok" : std::string(r.error().code) + " " + r.error().message, c.expected);
  }
  ::chmod(locked.c_str(), 0755);
}

TEST_F(Listing, CancelledBeforeTheFirstEntry) {
  write_file(folder / "a", "");
  CancelFlag cancel{true};
  ListInput in{canon("g"), std::nullopt, 10};
  EXPECT_EQ(list_directory_page(grants, in, &cancel, none).error(),
            FileCommandError("FILE_COMMAND_CANCELLED", "The local file command was cancelled."));
}

TEST(NameFolding, FullLowerCaseWithFinalSigma) {
  EXPECT_EQ(fold_name("\xC4\xB0"), "i\xCC\x87");                        // İ -> i + combining dot
  EXPECT_EQ(fold_name("\xCE\xA3\xCE\xA3"), "\xCF\x83\xCF\x82");          // ΣΣ -> σς
  EXPECT_EQ(fold_name("ABC\xFF"), "abc\xEF\xBF\xBD");
}

// Every ASCII byte at every offset across two words, alone and before a character outside ASCII.
TEST(NameFolding, AsciiBytesFoldAtEveryOffset) {
  for (std::size_t offset = 0; offset <= 17; ++offset) {
    for (int byte = 1; byte < 0x80; ++byte) {
      std::string name = std::string(offset, offset % 2 ? 'K' : 'k') + static_cast<char>(byte) + "Zz";
      SCOPED_TRACE(::testing::PrintToString(name));
      EXPECT_EQ(fold_name(name), ascii_lower(name));
      EXPECT_EQ(fold_text(name), ascii_lower(name));
    }
  }
  struct Case {
    std::string name;
    std::string folded;
  };
  const std::string prefix = "ABCDEFGHIJ";  // past the first word
  const std::vector<Case> cases = {
      {prefix + "\xC3\x84", "abcdefghij\xC3\xA4"},                       // Ä
      {prefix + "\xCE\xA3", "abcdefghij\xCF\x82"},                       // a final capital sigma
      {prefix + "\xFF", "abcdefghij\xEF\xBF\xBD"},                       // not text
      {"\xC3\x84" + prefix, "\xC3\xA4" "abcdefghij"},
      {"ABCDEFG\xC3\x84", "abcdefg\xC3\xA4"},                            // in the first word's last byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(fold_name(c.name), c.folded);
  }
  EXPECT_EQ(fold_text(prefix + "\xC3\x84"), "abcdefghij\xC3\xA4");
}

}  // namespace
}  // namespace zorvi::files

