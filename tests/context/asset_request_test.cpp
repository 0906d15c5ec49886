/*
 * Checks how a request URL becomes a served asset: which row answers, with which content type and
 * body, and how many fallbacks were logged on the way. Requests go through resolve_asset_request
 * against the fixture table, while a process-wide Capture receiver collects the debug lines that
 * reveal the fallback steps. Because that receiver is shared by the tests, those that inspect
 * lines empty it first with take(). The content type functions are also tested alone, without a
 * table.
 */
#include "context/asset_request.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "assets/fixture.h"
#include "base/log.h"
#include "context/content_type.h"

namespace zorvi::context {
namespace {

// Has no trailing slash, so the origin by itself is a URL with an empty path, and o + "/" is the
// root.
constexpr std::string_view kOrigin = "zorvi-app://localhost";

// Collects the asset module's debug lines.
class Capture : public log::Receiver {
 public:
  // Filtering by target keeps lines from other modules out of the counts below.
  bool enabled(const log::Metadata& meta) override { return meta.target == kAssetLogTarget; }
  void log(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(record.message);
    levels_.push_back(record.meta.level);
  }
  // Hands over the collected lines and leaves the receiver empty, so each call covers only what
  // was logged since the last one. It also checks that every line was logged at debug level. Both
  // lists are emptied under the same lock, which keeps them in step.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    for (log::Level l : levels_) EXPECT_EQ(l, log::Level::Debug);
    levels_.clear();
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<log::Level> levels_;
};

// Installs the receiver on first use and returns the same one afterwards. It is never deleted, so
// the pointer given to the logger stays valid even while the program is shutting down. A test must
// call this before the requests it wants to observe.
Capture& capture() {
  static Capture* c = [] {
    auto* r = new Capture;
    log::set_receiver(r);
    return r;
  }();
  return *c;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Case {
  std::string url;
  std::string key;   // the row that answers
  std::string mime;  // of what is served
  int misses;        // fallbacks taken before the answer
};

TEST(ResolveAssetRequest, SelectsTheFileAndTheContentType) {
  const std::string o(kOrigin);
  const std::vector<Case> cases = {
      // The root and the empty path are the main page.
      {o + "/", "/index.html", "text/html", 0},
      {o, "/index.html", "text/html", 0},
      {o + "/index.html", "/index.html", "text/html", 0},
      {o + "/launcher.html", "/launcher.html", "text/html", 0},
      {o + "/reminder.html?id=42&t=9", "/reminder.html", "text/html", 0},
      {o + "/reminder.html#top", "/reminder.html", "text/html", 0},
      // Routes without a file: three misses, the main page, typed by the route (no ".": text/html).
      {o + "/meeting-prompt?x=1", "/index.html", "text/html", 3},
      {o + "/meeting-prompt?", "/index.html", "text/html", 3},
      {o + "/recorder-pill?y=2", "/index.html", "text/html", 3},
      {o + "/some/deep/route", "/index.html", "text/html", 3},
      // The ".html" and "/index.html" fallbacks.
      {o + "/about", "/about.html", "text/html", 1},
      {o + "/docs", "/docs/index.html", "text/html", 2},
      {o + "/docs/", "/docs/index.html", "text/html", 2},
      {o + "/docs\\index.html", "/docs/index.html", "text/html", 0},
      // One trailing "/" is dropped before the lookup.
      {o + "/launcher.html/", "/launcher.html", "text/html", 0},
      {o + "/assets/app-AbCd1234.js/", "/assets/app-AbCd1234.js", "text/javascript", 0},
      // Percent escapes are decoded first.
      {o + "/logo%2Esvg", "/logo.svg", "image/svg+xml", 0},
      {o + "/logo%2esvg", "/logo.svg", "image/svg+xml", 0},
      {o + "/assets/with%20space.css", "/assets/with space.css", "text/css", 0},
      {o + "/caf%C3%A9.html", "/caf\xC3\xA9.html", "text/html", 0},
      {o + "/%69ndex.html", "/index.html", "text/html", 0},
      // Case matters: the upper-case name misses, and the main page answers anyway.
      {o + "/INDEX.HTML", "/index.html", "text/html", 3},
      {o + "/Launcher.html", "/index.html", "text/html", 3},
      // Types: scripts, module scripts, styles, data, text.
      {o + "/assets/app-AbCd1234.js", "/assets/app-AbCd1234.js", "text/javascript", 0},
      {o + "/assets/worker-XyZ_9-8a.mjs", "/assets/worker-XyZ_9-8a.mjs", "text/javascript", 0},
      {o + "/assets/style-Ab_d-123.css", "/assets/style-Ab_d-123.css", "text/css", 0},
      {o + "/assets/data-Yz56Ab78.json", "/assets/data-Yz56Ab78.json", "application/json", 0},
      {o + "/robots.txt", "/robots.txt", "text/plain", 0},
      {o + "/LICENSE", "/LICENSE", "text/html", 0},
      // Fonts are recognised by their leading bytes.
      {o + "/assets/inter-Ab12Cd34.woff", "/assets/inter-Ab12Cd34.woff", "application/font-woff", 0},
      {o + "/assets/inter-Ef56Gh78.woff2", "/assets/inter-Ef56Gh78.woff2", "application/font-woff", 0},
      {o + "/assets/mono-Ij90Kl12.ttf", "/assets/mono-Ij90Kl12.ttf", "application/font-sfnt", 0},
      {o + "/assets/legacy-Mn34Op56.ttf", "/assets/legacy-Mn34Op56.ttf", "application/font-sfnt", 0},
      {o + "/assets/open-Qr78St90.otf", "/assets/open-Qr78St90.otf", "application/font-sfnt", 0},
      // Not a font inside: the extension table, which has no entry for it.
      {o + "/assets/fake-Uv12Wx34.woff2", "/assets/fake-Uv12Wx34.woff2", "text/html", 0},
      // An ".svg" is never sniffed, even when its bytes look like a PNG.
      {o + "/assets/mark-Zz09_-ab.svg", "/assets/mark-Zz09_-ab.svg", "image/svg+xml", 0},
      // A body that does not decode is a missing file; the main page answers as the page it is.
      {o + "/assets/broken-Qw12Er34.js", "/index.html", "text/html", 3},
      {o + "/assets/missing-00000000.css", "/index.html", "text/html", 3},
      {o + "/x.js", "/index.html", "text/html", 3},
      // A URL under another origin has the empty path.
      {"https://example.com/launcher.html", "/index.html", "text/html", 0},
      {"", "/index.html", "text/html", 0},
  };
  AssetTable table = assets::fixture();
  // Installs the receiver if this is the first use and drops lines left over from earlier tests;
  // otherwise they would be counted against the first case.
  capture().take();
  for (const Case& c : cases) {
    auto served = resolve_asset_request(table, c.url, kOrigin);
    ASSERT_TRUE(served) << c.url << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.url;
    EXPECT_EQ(served->mime_type, c.mime) << c.url;
    // The expected body is read straight from the table, so the expected key must name a row that
    // decodes. The broken script can therefore appear only as a URL in the list, not as a key.
    EXPECT_EQ(text(served->body), text(*table.read_asset(c.key))) << c.url;
    // Each fallback logs one line, so the number of lines is the number of misses. For "/docs" the
    // lines are the steps to docs.html and docs/index.html, which gives 2. Taking the lines here
    // also clears them for the next case.
    EXPECT_EQ(static_cast<int>(capture().take().size()), c.misses) << c.url;
  }
}

TEST(ResolveAssetRequest, LogsEachFallbackWithTheRequestedPath) {
  AssetTable table = assets::fixture();
  capture().take();
  // The logged path has neither the leading slash nor the query. All three fallbacks appear, in
  // the order they are tried, because the fixture has no page for this route.
  ASSERT_TRUE(resolve_asset_request(table, "zorvi-app://localhost/meeting-prompt?x=1", kOrigin));
  EXPECT_EQ(capture().take(), (std::vector<std::string>{
                                  "Asset `meeting-prompt` not found; fallback to meeting-prompt.html",
                                  "Asset `meeting-prompt` not found; fallback to meeting-prompt/index.html",
                                  "Asset `meeting-prompt` not found; fallback to index.html",
                              }));
  // The chain stops at the first hit: docs/index.html exists, so no line mentions the main page.
  ASSERT_TRUE(resolve_asset_request(table, "zorvi-app://localhost/docs", kOrigin));
  EXPECT_EQ(capture().take(), (std::vector<std::string>{
                                  "Asset `docs` not found; fallback to docs.html",
                                  "Asset `docs` not found; fallback to docs/index.html",
                              }));
}

TEST(ResolveAssetRequest, PagesAreServedAsUtf8Text) {
  AssetTable table = assets::fixture();
  auto served = resolve_asset_request(table, "zorvi-app://localhost/latin1.html", kOrigin);
  ASSERT_TRUE(served);
  // Each byte that is not valid UTF-8 is replaced by U+FFFD, which is the three bytes EF BF BD.
  // The served body can therefore be longer than the stored one.
  EXPECT_EQ(text(served->body), "<p>caf\xEF\xBF\xBD \xEF\xBF\xBD</p>\n");
  // Non-page files are served byte for byte.
  auto svg = resolve_asset_request(table, "zorvi-app://localhost/assets/mark-Zz09_-ab.svg", kOrigin);
  ASSERT_TRUE(svg);
  // The first byte, 0x89, is not valid UTF-8 at this position, so its survival shows that no text
  // conversion took place.
  EXPECT_EQ(text(svg->body).substr(0, 4), "\x89PNG");
}

TEST(ResolveAssetRequest, FailsOnlyWhenTheMainPageCannotBeRead) {
  // A table whose main page is cut short.
  AssetTable fixture = assets::fixture();
  // Copies the rows so that one can be altered. The bodies themselves are still the fixture's
  // bytes, only viewed through these rows.
  std::vector<AssetEntry> rows(fixture.list_assets().begin(), fixture.list_assets().end());
  std::vector<std::string_view> paths;
  for (AssetEntry& row : rows) {
    // Shortens the view to half of the compressed stream without touching the bytes. The row can
    // still be found, but its body no longer decodes.
    if (row.path == "/index.html") row.body = row.body.first(row.body.size() / 2);
    paths.push_back(row.path);
  }
  // The paths are given in row order, because the index answers with row positions. Both rows and
  // index stay in scope for as long as the table is used.
  auto index = build_asset_index(paths);
  ASSERT_TRUE(index);
  AssetTable broken(rows, index->view(), {});

  auto route = resolve_asset_request(broken, "zorvi-app://localhost/meeting-prompt?x=1", kOrigin);
  ASSERT_FALSE(route);
  // The error names the path that was asked for, not the main page on which the last attempt
  // failed. For the root, the path is already index.html, so that name appears in the second error
  // below.
  EXPECT_EQ(route.error(), "asset not found: meeting-prompt");
  auto root = resolve_asset_request(broken, "zorvi-app://localhost/", kOrigin);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "asset not found: index.html");
  // Files of their own are still served.
  auto launcher = resolve_asset_request(broken, "zorvi-app://localhost/launcher.html", kOrigin);
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->key, "/launcher.html");
}

TEST(ContentType, ExtensionTableIsExactAndCaseSensitive) {
  struct Row {
    const char* path;
    const char* type;
  };
  // The results fit a lookup of what follows the last dot, or of the whole name if there is no
  // dot: "js" counts as a script and "x.tar.gz" is looked up as "gz". Unknown endings, other
  // letter cases and the empty path give text/html.
  for (const Row& r : {Row{"a.css", "text/css"}, Row{"a.less", "text/css"}, Row{"a.sass", "text/css"},
                       Row{"a.styl", "text/css"}, Row{"a.csv", "text/csv"}, Row{"a.html", "text/html"},
                       Row{"a.ico", "image/vnd.microsoft.icon"}, Row{"a.js", "text/javascript"},
                       Row{"a.mjs", "text/javascript"}, Row{"a.json", "application/json"},
                       Row{"a.jsonld", "application/ld+json"}, Row{"a.mp4", "video/mp4"},
                       Row{"a.bin", "application/octet-stream"}, Row{"a.rtf", "application/rtf"},
                       Row{"a.svg", "image/svg+xml"}, Row{"a.txt", "text/plain"}, Row{"a.JS", "text/html"},
                       Row{"a.Css", "text/html"}, Row{"a.png", "text/html"}, Row{"a.woff2", "text/html"},
                       Row{"x.tar.gz", "text/html"}, Row{"js", "text/javascript"}, Row{"noext", "text/html"},
                       Row{"", "text/html"}, Row{"dir.d/file", "text/html"}}) {
    EXPECT_EQ(content_type_for_extension(r.path), r.type) << r.path;
  }
}

TEST(ContentType, LeadingBytesWinExceptForSvg) {
  // Views the characters without copying them. That works here because string literals live for
  // the whole program.
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  using namespace std::string_view_literals;
  EXPECT_EQ(content_type_for("a.txt", bytes("wOFF....")), "application/font-woff");
  EXPECT_EQ(content_type_for("a.js", bytes("\x89PNG\r\n\x1a\n...")), "image/png");
  EXPECT_EQ(content_type_for("a.svg", bytes("\x89PNG\r\n\x1a\n...")), "image/svg+xml");
  EXPECT_EQ(content_type_for("a.svg", bytes("wOF2")), "image/svg+xml");
  // The sv suffix is needed because the data begins with a zero byte. A plain literal would be
  // measured up to that byte and arrive as an empty body.
  EXPECT_EQ(content_type_for("a.ttf", bytes("\x00\x01\x00\x00"sv)), "application/font-sfnt");
  EXPECT_EQ(content_type_for("a.ttf", bytes("\x00\x01\x00"sv)), "text/html");  // too short
  EXPECT_EQ(content_type_for("a.html", bytes("<!DOCTYPE html>")), "text/html");
  // An empty body has no leading bytes to recognise, so the extension decides.
  EXPECT_EQ(content_type_for("a.css", bytes("")), "text/css");
}

}  // namespace
}  // namespace zorvi::context
