/*
 * Runs search_files over real folder trees and checks which entries match, in what order, and when
 * the reply admits to being incomplete. The fixture grants one folder; its search helper passes
 * the current grants with each call, so a test can alter them between two searches, and hits
 * reduces a reply to short strings that compare in one step. The later tests build trees that sit
 * exactly on a limit, then add one entry to cross it and watch the truncated flag change.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "file_fixture.h"
#include "files/file_search.h"

namespace zorvi::files {
namespace {

using testing::grant_for;
using testing::write_file;

class Search : public testing::FileTree {
 protected:
  std::vector<FileGrant> grants;
  std::filesystem::path g;
  void SetUp() override {
    g = dir("g");
    grants = {grant_for(g)};
  }
  FileResult<FileJson> search(std::string query, std::optional<std::string> path = std::nullopt,
                              std::optional<std::string> cursor = std::nullopt, std::uint64_t limit = 100) {
    SearchInput in{std::move(query), std::move(path), std::move(cursor), limit};
    return search_files(grants, in, nullptr, none);
  }
  // "name:matchedOn:type" of every result, in order.
  std::vector<std::string> hits(const FileResult<FileJson>& r) {
    // ASSERT macros need a function returning void, so a failed search is recorded with
    // ADD_FAILURE and gives an empty list.
    std::vector<std::string> out;
    if (!r) {
      ADD_FAILURE() << r.error().message;
      return out;
    }
    for (const auto& h : (*r)["results"])
      out.push_back(h["name"].get<std::string>() + ":" + h["matchedOn"].get<std::string>() + ":" +
                    h["type"].get<std::string>());
    return out;
  }
};

TEST_F(Search, NamesAndContent) {
  write_file(g / "notes.txt", "Notes inside");
  write_file(g / "My Notes", "");
  write_file(g / "NOTES", "");
  write_file(g / "todo.txt", "see NOTES later");
  write_file(g / "other.txt", "nothing");
  // Every letter is followed by a NUL, so the five letters never stand side by side and the file
  // must not match.
  write_file(g / "utf16.txt", std::string("n\0o\0t\0e\0s\0", 10));
  // The two padded files straddle the content limit of 256 KiB: exact.txt is 262139 spaces plus 5
  // letters, 262144 bytes in all, and is found, while large.txt has its word beyond that point and
  // is not.
  write_file(g / "large.txt", std::string(300 * 1024, ' ') + "notes");
  write_file(g / "exact.txt", std::string(256 * 1024 - 5, ' ') + "notes");
  ::mkfifo((g / "fifo-notes").c_str(), 0600);  // never opened: a FIFO would hang a read
  auto r = search("notes");
  // The order ignores case, which puts "My Notes" between "fifo-notes" and "NOTES". The file
  // notes.txt matches by name and by content but is listed once, as a name match.
  EXPECT_EQ(hits(r), (std::vector<std::string>{"exact.txt:content:file", "fifo-notes:name:file", "My Notes:name:file",
                                               "NOTES:name:file", "notes.txt:name:file", "todo.txt:content:file"}));
  EXPECT_EQ((*r)["truncated"], false);
  EXPECT_EQ((*r)["query"], "notes");
  EXPECT_EQ((*r)["results"][0].dump(), R"({"matchedOn":"content","name":"exact.txt","path":")" + canon("g/exact.txt") +
                                           R"(","type":"file"})");
}

TEST_F(Search, ContentMatchesIgnoringCase) {
  struct Case {
    const char* name;
    std::string content;
    const char* query;
    bool found;
  };
  // The false starts catch a matcher that does not step back after a partial match: "neeneedle"
  // fails at its fourth letter and matches from there. One invalid byte rules out the whole text
  // even though the word before it is intact. The literals are split after \xB1 and \x91 because a
  // hex escape would otherwise take in the following "ee" or "EE" as more digits.
  const Case cases[] = {
      {"ASCII, other case", "a NeEdLe here", "needle", true},
      {"at the very end", "xxxxxxxxxxxxxxxxNEEDLE", "needle", true},
      {"a false start before the match", "neeneedle", "needle", true},
      {"first letter in both cases before the match", "nNnNeedle", "needle", true},
      {"only a prefix at the end", "abc needl", "needle", false},
      {"shorter than the query", "nee", "needle", false},
      {"letters between", "n e e d l e", "needle", false},
      {"query with other characters than ASCII against ASCII text", "neEdle", "\xC3\xB1" "eedle", false},
      {"both with other characters", "\xC3\x91" "EEDLE", "\xC3\xB1" "eedle", true},
      {"text with other characters, ASCII query", "\xC3\x91 and NEEDLE", "needle", true},
      {"a query that folds to ASCII", "KELVIN", "\xE2\x84\xAA" "elvin", true},
      {"not UTF-8", "needle \xFF", "needle", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has its own folder and its own grant, so files of earlier cases cannot add a hit.
    auto folder = dir("case" + std::to_string(i));
    // The name "0" contains none of the queries, so a hit can come only from the content.
    write_file(folder / "0", c.content);
    std::vector<FileGrant> one{grant_for(folder)};
    SearchInput in{c.query, std::nullopt, std::nullopt, 100};
    auto r = search_files(one, in, nullptr, none);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["results"].size(), c.found ? 1u : 0u);
  }
}

// Files are read one after another into the same memory: each is matched on its own bytes, and
// a folder found by name is still searched.
TEST_F(Search, EachFileOnItsOwnContentAndMatchingFoldersWalked) {
  // The sizes are chosen to expose stale bytes. After a-long, the buffer holds "needle" at offset
  // 4096; c-cut puts "need" at the same place, and an old "le" behind it would complete a false
  // match. In the same way "other", a lone "n", comes after "inner".
  write_file(g / "a-long", std::string(4096, 'x') + "needle");
  write_file(g / "b-short", "x");
  write_file(g / "c-cut", std::string(4096, 'x') + "need");
  write_file(g / "d-empty", "");
  write_file(g / "Needle Folder/inner", "NEEDLE");
  write_file(g / "Needle Folder/other", "n");
  auto r = search("needle");
  EXPECT_EQ(hits(r), (std::vector<std::string>{"a-long:content:file", "Needle Folder:name:directory",
                                               "inner:content:file"}));
  EXPECT_EQ((*r)["results"][1].dump(), R"({"matchedOn":"name","name":"Needle Folder","path":")" +
                                           canon("g/Needle Folder") + R"(","type":"directory"})");
}

TEST_F(Search, PatternRules) {
  // A query with a wildcard must cover the whole name, so "*.md" leaves out a.md.bak, and it does
  // not look at content, so list.txt stays out although it holds "a.md". Without a wildcard the
  // query is a plain substring: the plus sign in "a+b" is literal, which finds A+B.txt but not
  // aab.
  for (const char* n : {"a.md", "README.MD", "a.md.bak", "a.txt", "ab.txt", "a+b", "A+B.txt", "aab"}) write_file(g / n, "");
  write_file(g / "list.txt", "a.md");
  EXPECT_EQ(hits(search("*.md")), (std::vector<std::string>{"a.md:name:file", "README.MD:name:file"}));
  EXPECT_EQ(hits(search("?.txt")), (std::vector<std::string>{"a.txt:name:file"}));
  EXPECT_EQ(hits(search("a+b")), (std::vector<std::string>{"a+b:name:file", "A+B.txt:name:file"}));

  // The limit counts bytes: 512 one-byte letters pass, while 171 characters of three bytes each
  // make 513 and are refused.
  EXPECT_TRUE(search(std::string(512, 'q')));
  std::string long_query;
  for (int i = 0; i < 171; ++i) long_query += "\xE2\x82\xAC";  // 513 bytes
  EXPECT_EQ(search(long_query).error(), FileCommandError("INVALID_QUERY", "A query of at most 512 characters is required."));
  EXPECT_EQ(search("").error().code, code::kInvalidQuery);
  EXPECT_EQ(search("x", std::nullopt, std::nullopt, 0).error(), FileCommandError("INVALID_LIMIT", "limit must be between 1 and 100."));
  EXPECT_EQ(search("x", std::nullopt, std::nullopt, 101).error().code, code::kInvalidLimit);
}

TEST_F(Search, PagesAndCursors) {
  // Adding 1000 gives every name four digits, so name order equals creation order: hit1000 to
  // hit1119. Pages of 50 then hold 50, 50 and 20, the second starts at hit1050, and the last has a
  // null cursor.
  for (int i = 0; i < 120; ++i) write_file(g / ("hit" + std::to_string(1000 + i)), "");
  auto p1 = search("hit", std::nullopt, std::nullopt, 50);
  ASSERT_TRUE(p1);
  ASSERT_EQ(p1->at("results").size(), 50u);
  auto p2 = search("hit", std::nullopt, p1->at("nextCursor").get<std::string>(), 50);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->at("results").size(), 50u);
  EXPECT_EQ(p2->at("results")[0]["name"], "hit1050");
  auto p3 = search("hit", std::nullopt, p2->at("nextCursor").get<std::string>(), 50);
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->at("results").size(), 20u);
  EXPECT_TRUE(p3->at("nextCursor").is_null());

  // A cursor is tied to the query and to the set of grants. Even the empty folder h, which could
  // add no result, makes the old cursor invalid once it is granted.
  std::string cursor = p1->at("nextCursor");
  EXPECT_EQ(search("hits", std::nullopt, cursor).error(),
            FileCommandError("INVALID_CURSOR", "The cursor does not belong to this query."));
  dir("h");
  grants.push_back(grant_for(temp / "h"));
  EXPECT_EQ(search("hit", std::nullopt, cursor).error().message, "The cursor does not belong to this query.");
}

TEST_F(Search, RootsWalkedOnceAndLinksNotFollowed) {
  dir("g/inner/deep");
  write_file(g / "inner/deep/target.txt", "");
  // The inner folder is now reachable both through g and through its own grant, yet target.txt may
  // appear only once. The link is listed by its own name, and the file behind it must not turn up
  // as a second target.txt.
  grants.push_back(grant_for(g / "inner"));
  dir("outside/target-dir");
  write_file(temp / "outside/target-dir/target.txt", "");
  std::filesystem::create_directory_symlink(temp / "outside/target-dir", g / "target-link");
  EXPECT_EQ(hits(search("target")), (std::vector<std::string>{"target.txt:name:file", "target-link:name:symlink"}));

  // A path naming a file gives an empty page.
  auto file = search("target", canon("g/inner/deep/target.txt"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->at("results").empty());
  EXPECT_EQ(file->at("truncated"), false);
  EXPECT_EQ(search("target", canon("outside")).error().code, code::kPathOutsideGrants);
}

TEST_F(Search, NoGrants) {
  grants.clear();
  EXPECT_EQ(search("x").error(), FileCommandError("NO_GRANTS", "No folders are currently granted to Zorvi."));
  // A grant whose folder no longer exists counts for as little as no grant: the error code is the
  // same.
  grants = {grant_for(g)};
  std::filesystem::remove_all(g);
  EXPECT_EQ(search("x").error().code, code::kNoGrants);
}

TEST_F(Search, DepthLimit) {
  std::filesystem::path p = g;
  // The file lies in the sixteenth folder below g, the deepest one still searched. One folder
  // further down, lost.txt is not found, and truncated is what tells the caller that something was
  // left out.
  for (int i = 1; i <= 16; ++i) p /= "d" + std::to_string(i);
  write_file(p / "found.txt", "");
  auto r = search("found");
  EXPECT_EQ(hits(r), (std::vector<std::string>{"found.txt:name:file"}));
  EXPECT_EQ((*r)["truncated"], false);
  write_file(p / "d17" / "lost.txt", "");
  r = search("lost");
  EXPECT_TRUE(hits(r).empty());
  EXPECT_EQ((*r)["truncated"], true);
}

TEST_F(Search, ContentBudget) {
  std::string body = std::string(256 * 1024 - 6, ' ') + "needle";
  // Each body is 262144 bytes, the largest content still searched per file, and 32 of them use up
  // the total budget exactly without being cut short. The name z-last sorts behind them, so its
  // few bytes are what exceeds the budget.
  for (int i = 0; i < 32; ++i) write_file(g / ("f" + std::to_string(10 + i)), body);  // exactly 8 MiB
  auto r = search("needle");
  EXPECT_EQ(hits(r).size(), 32u);
  EXPECT_EQ((*r)["truncated"], false);
  write_file(g / "z-last", "needle");
  r = search("needle");
  EXPECT_EQ(hits(r).size(), 32u);
  EXPECT_EQ((*r)["truncated"], true);
}

TEST_F(Search, VisitLimitAtItsBoundary) {
  for (int i = 0; i < 19'999; ++i) write_file(g / std::to_string(i), "");
  // No name here contains an x, so the result limit cannot be what sets truncated; only the number
  // of entries visited can. It stays false with 19,999 files and turns true with one more.
  auto r = search("*x*");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["truncated"], false);
  write_file(g / "last", "");
  r = search("*x*");
  EXPECT_EQ((*r)["truncated"], true);
}

}  // namespace
}  // namespace zorvi::files
