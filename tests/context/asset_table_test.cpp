/*
 * Tests the asset table, which maps exact paths to Brotli-compressed bodies, and the hash index
 * that finds its rows. find_asset returns the stored compressed bytes and read_asset decodes them,
 * so a damaged body can be found and still fail to read. Cases use the fixture table, the
 * production front end or a HandTable whose bodies are compressed here. The index is also built
 * alone over many paths to check that each one leads to its own row.
 */
#include "context/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "assets/fixture.h"
#include "assets/frontend.h"
#include "context/asset_index.h"
#include "context/allocation_counter.h"

namespace zorvi::context {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Compresses a whole string in one call. The variable size goes in as the room available and comes
// out as the bytes written, and the buffer is then trimmed to it.
std::vector<std::uint8_t> compress(std::string_view plain, int quality = 11) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A table over caller-owned arrays, as the generated ones are over compiled-in arrays.
struct HandTable {
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<AssetEntry> entries;
  BuiltAssetIndex index;

  // Rebuilds rows and index from paths and bodies, which must have the same length. The rows refer
  // to memory held by this struct, so call it again after changing a body, and do not use an
  // earlier table after that.
  AssetTable table() {
    entries.clear();
    std::vector<std::string_view> views;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      entries.push_back({paths[i], bodies[i]});
      views.push_back(paths[i]);
    }
    auto built = build_asset_index(views);
    EXPECT_TRUE(built) << built.error();
    // The index is moved into the member before its view is taken, so the view refers to storage
    // that outlives this function.
    index = std::move(*built);
    return AssetTable(entries, index.view(), {});
  }
};

TEST(AssetTable, FixtureRowsAreSortedUniqueAndAllFound) {
  AssetTable t = assets::fixture();
  auto rows = t.list_assets();
  ASSERT_EQ(rows.size(), 23u);
  // Strictly less, so this one comparison shows both the sort order and that no path occurs twice.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].path, rows[i].path);
  for (const AssetEntry& row : rows) {
    auto found = t.find_asset(row.path);
    ASSERT_TRUE(found) << row.path;
    // Equal addresses show that the lookup returns the stored bytes themselves and not a copy.
    EXPECT_EQ(found->data(), row.body.data()) << row.path;
  }
  EXPECT_EQ(text(*t.read_asset("/robots.txt")), "User-agent: *\nDisallow: /\n");
}

TEST(AssetTable, LookupIsExactBytes) {
  AssetTable t = assets::fixture();
  // The table does no tidying of paths. Dropping a trailing slash or trying index.html is the work
  // of resolve_asset_request, so "/index.html/" misses here although a request for it would be
  // served.
  for (const char* miss : {"", "/", "index.html", "/INDEX.HTML", "/Index.html", "/index.htm", "/index.html ",
                           "/index.html/", "//index.html", "/assets", "/assets/", "/missing.js"}) {
    EXPECT_FALSE(t.find_asset(miss)) << '"' << miss << '"';
    EXPECT_FALSE(t.read_asset(miss)) << '"' << miss << '"';
  }
  EXPECT_TRUE(t.find_asset("/caf\xC3\xA9.html"));
  EXPECT_TRUE(t.find_asset("/assets/with space.css"));
}

TEST(AssetTable, FindDoesNotAllocate) {
  AssetTable t = assets::fixture();
  // The results are declared outside the counted block and checked after it, so that allocations
  // made by the test macros do not enter the count.
  std::optional<std::span<const std::uint8_t>> hit, miss;
  std::size_t allocations = 0;
  {
    test_support::AllocationCount count;
    hit = t.find_asset("/assets/app-AbCd1234.js");
    miss = t.find_asset("/assets/nothing-here.js");
    allocations = count.value();
  }
  EXPECT_TRUE(hit);
  EXPECT_FALSE(miss);
  EXPECT_EQ(allocations, 0u);
  // The counter sees allocations at all.
  {
    test_support::AllocationCount count;
    // Decoding returns a new vector, so a working counter must report more than zero here.
    auto bytes = t.read_asset("/index.html");
    EXPECT_GT(count.value(), 0u);
  }
}

TEST(AssetTable, TruncatedBodyReadsAsMissing) {
  AssetTable t = assets::fixture();
  EXPECT_TRUE(t.find_asset("/assets/broken-Qw12Er34.js"));
  EXPECT_FALSE(t.read_asset("/assets/broken-Qw12Er34.js"));

  // Every cut of a good body fails; the whole body decodes.
  std::string plain(20000, 'x');
  // Fills the text with a fixed letter pattern that starts a, p, e: 7919 % 26 is 15, so each
  // letter is 15 places on from the previous one, wrapping after z.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + (i * 7919 % 26));
  HandTable h;
  h.paths = {"/index.html"};
  h.bodies = {compress(plain)};
  const auto whole = h.bodies[0];
  // Includes the two extremes: an empty body, and one that lacks only its last byte.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
    h.bodies[0].assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    // table() is called anew for each cut, since the row must take up the new length of the body.
    EXPECT_FALSE(h.table().read_asset("/index.html")) << "cut at " << cut;
  }
  h.bodies[0] = whole;
  auto read = h.table().read_asset("/index.html");
  ASSERT_TRUE(read);
  EXPECT_EQ(text(*read), plain);

  // Garbage is not a stream either.
  h.bodies[0] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(h.table().read_asset("/index.html"));
}

TEST(AssetTable, LargeBodiesDecodeThroughTheSmallBuffers) {
  // Poorly compressible bytes, so that both the compressed and the plain sides span many buffers.
  std::mt19937 rng(7);
  std::string plain(300000, '\0');
  // 64 possible characters carry 6 bits each, so 300000 of them cannot shrink much below 225000
  // bytes. The fixed seed makes the text the same on every run.
  for (char& c : plain) c = static_cast<char>('0' + rng() % 64);
  HandTable h;
  h.paths = {"/assets/big.js", "/index.html"};
  h.bodies = {compress(plain, 5), compress("<p>main</p>")};
  AssetTable t = h.table();
  // Guards the premise of the test: if the compressed body fitted into a few 4096-byte buffers,
  // the refill path would hardly be exercised.
  ASSERT_GT(h.bodies[0].size(), 3 * 4096u);
  auto read = t.read_asset("/assets/big.js");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), plain.size());
  EXPECT_EQ(text(*read), plain);
}

TEST(AssetTable, ScriptHashesFollowEveryPathAndCoverEachScript) {
  AssetTable t = assets::fixture();
  std::vector<std::string> hashes;
  for (const ScriptHash& h : t.script_hashes_for("/index.html")) {
    EXPECT_EQ(h.kind, ScriptHashKind::Script);
    hashes.emplace_back(h.text);
  }
  // app, broken (hashed from its plain bytes before the cut), worker: in table order.
  ASSERT_EQ(hashes.size(), 3u);
  for (const std::string& h : hashes) {
    // A SHA-256 digest has 32 bytes, which is 44 base64 characters ending in one "=". With the 8
    // characters of 'sha256- and the closing quote this makes 53.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-")) << h;
    EXPECT_TRUE(h.ends_with("='")) << h;
  }
  // sha256 of 'console.log("fixture app");\n'
  EXPECT_EQ(hashes[0], "'sha256-" + std::string("AYnqifDYHCEOZJUc1LFGMP9pi/CdZyUKJsxrCQggXeQ=") + "'");
  EXPECT_EQ(t.script_hashes_for("/anything").size(), 3u);
  EXPECT_EQ(t.script_hashes_for("").size(), 3u);
}

TEST(AssetTable, PerPageHashesComeFirst) {
  // These arrays are static, so they outlive the table that is built over them.
  static constexpr ScriptHash global[] = {{ScriptHashKind::Script, "'sha256-g'"}};
  static constexpr ScriptHash page[] = {{ScriptHashKind::Script, "'sha256-p'"}};
  static constexpr PageScriptHashes pages[] = {{"/index.html", page}};
  AssetTable t({}, {}, global, pages);
  std::vector<std::string_view> seen;
  for (const ScriptHash& h : t.script_hashes_for("/index.html")) seen.push_back(h.text);
  EXPECT_EQ(seen, (std::vector<std::string_view>{"'sha256-p'", "'sha256-g'"}));
  // A page without an entry of its own gets only the global hash.
  EXPECT_EQ(t.script_hashes_for("/other.html").size(), 1u);
}

TEST(AssetTable, EmptyTableFindsNothing) {
  AssetTable t;
  EXPECT_FALSE(t.find_asset("/index.html"));
  EXPECT_FALSE(t.read_asset("/index.html"));
  EXPECT_TRUE(t.list_assets().empty());
  EXPECT_EQ(t.script_hashes_for("/").size(), 0u);
}

TEST(AssetTable, CopiesShareTheCompiledInData) {
  AssetTable a = assets::fixture();
  AssetTable b = a;
  AssetTable c = std::move(b);
  EXPECT_EQ(a, c);
  // The same address after a copy and a move shows that only the references travel, not the asset
  // data.
  EXPECT_EQ(a.list_assets().data(), c.list_assets().data());
  EXPECT_EQ(a, assets::fixture());
  EXPECT_FALSE(a == assets::frontend());
}

TEST(AssetIndex, HashAndDisplaceFindsEveryPathAmongMany) {
  std::vector<std::string> paths;
  // The product wraps modulo 2^32 before the remainder is taken, which scatters the numbers: 1
  // gives 54435761 and 2 gives 13904226. The paths must stay distinct, as duplicates are refused.
  for (int i = 0; i < 1089; ++i) paths.push_back("/assets/chunk-" + std::to_string(i * 2654435761u % 100000000) + ".js");
  // The views are taken only once the list is complete, because growing the vector could move the
  // strings they point to.
  std::vector<std::string_view> views(paths.begin(), paths.end());
  auto index = build_asset_index(views);
  ASSERT_TRUE(index) << index.error();
  // 1089 / 5 rounded up is 218, so about five paths share a displacement on average, while there
  // is exactly one slot for each path.
  EXPECT_EQ(index->displacements.size(), 218u);
  EXPECT_EQ(index->slots.size(), 1089u);
  std::vector<bool> seen(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto row = candidate_row(index->view(), paths[i]);
    ASSERT_TRUE(row);
    // The row must equal the position of the path in the input, since that is how the index is
    // matched to the table's rows.
    EXPECT_EQ(*row, i);
    seen[*row] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 1089);

  // Deterministic: the same paths give the same index.
  auto again = build_asset_index(views);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, index->key);
  EXPECT_EQ(again->slots, index->slots);
}

// Two equal paths hash alike under any key, so no displacement could give them separate slots. The
// builder has to report failure.
TEST(AssetIndex, RefusesDuplicatePaths) {
  std::vector<std::string_view> paths = {"/a", "/b", "/a"};
  EXPECT_FALSE(build_asset_index(paths));
}

TEST(AssetTable, ProductionFrontEndHasItsPages) {
  AssetTable t = assets::frontend();
  for (const char* page : {"/index.html", "/launcher.html", "/reminder.html", "/logo.svg", "/robots.txt",
                           "/assets/app.js"}) {
    auto bytes = t.read_asset(page);
    ASSERT_TRUE(bytes) << page;
    EXPECT_FALSE(bytes->empty()) << page;
  }
  std::string index = text(*t.read_asset("/index.html"));
  EXPECT_NE(index.find("id=\"version\""), std::string::npos);
  EXPECT_NE(index.find("<script src=\"/assets/app.js\"></script>"), std::string::npos);
  // No remote resources in the shipped pages.
  for (const AssetEntry& row : t.list_assets()) {
    // Only pages are searched for remote addresses; scripts, images and text files are skipped.
    if (!row.path.ends_with(".html")) continue;
    std::string body = text(*t.read_asset(row.path));
    EXPECT_EQ(body.find("http://"), std::string::npos) << row.path;
    EXPECT_EQ(body.find("https://"), std::string::npos) << row.path;
  }
}

}  // namespace
}  // namespace zorvi::context
