/*
 * Pins what build_app_context makes from the fixture assets: configuration, window and updater
 * settings, package identity, default icon and capability lists. Tests that need a whole context
 * get a fresh one from build(), while others call the free functions behind it directly, such as
 * updater_pubkey() and default_icon_pixels(). Expected values are spelled out here or come in
 * through ZORVI_TEST_ macros, so a changed built-in value has to change here as well. One test
 * alters the environment and working folder of the whole process and puts both back before it
 * compares.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "assets/fixture.h"
#include "base/base64.h"
#include "context/build_settings.h"
#include "context/default_icon.h"

namespace zorvi::context {
namespace {

// A failed build is recorded but does not stop the calling test, because EXPECT_TRUE is not fatal
// and an empty context is returned. Callers must therefore check sizes before they index into the
// result. The error text is only evaluated when the check fails, so error() is not called on a
// successful result.
AppContext build() {
  auto context = build_app_context(assets::fixture());
  EXPECT_TRUE(context) << context.error();
  return context ? std::move(*context) : AppContext{};
}

TEST(AppContext, ConfigurationHoldsTheBuiltInValues) {
  AppContext ctx = build();
  const AppConfig& c = ctx.config;
  EXPECT_EQ(c.product_name, "Zorvi");
  EXPECT_EQ(c.version, "0.88.17");
  EXPECT_EQ(c.identifier, "com.kandro.desktop");
  EXPECT_EQ(c.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.security, SecuritySettings{});
  // Equality with SecuritySettings{} would still hold if the defaults themselves changed, so these
  // three checks fix what the defaults are.
  EXPECT_FALSE(c.security.content_security_policy);
  EXPECT_FALSE(c.security.isolation);
  EXPECT_FALSE(c.security.asset_protocol);
  EXPECT_FALSE(c.tray_icon);
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  ASSERT_EQ(c.windows.size(), 1u);
}

TEST(AppContext, MainWindowDiffersFromTheDefaultsExactlyWhereConfigured) {
  AppContext ctx = build();
  // Fatal on purpose: windows[0] below would be out of bounds on the empty context that build()
  // returns after a failure.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& w = ctx.config.windows[0];

  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.create);  // setup creates it; the framework opens nothing by itself
  EXPECT_EQ(w.url, (WindowUrl{WindowUrl::Kind::App, "index.html"}));
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_EQ(w.width, 1460);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 960);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.transparent);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Overlay);
  EXPECT_EQ(w.traffic_light_position, (LogicalPoint{12, 22}));
  EXPECT_TRUE(w.hidden_title);
  EXPECT_EQ(w.title, "Zorvi Workspace");

  // Everything else is the value of an entry without the key.
  WindowConfig expected;
  expected.label = "main";
  expected.create = false;
  expected.drag_drop_enabled = false;
  expected.width = 1460;
  expected.height = 800;
  expected.min_width = 960;
  expected.min_height = 640;
  expected.transparent = true;
  expected.title_bar_style = TitleBarStyle::Overlay;
  expected.traffic_light_position = LogicalPoint{12, 22};
  expected.hidden_title = true;
  expected.title = "Zorvi Workspace";
  // Comparing the whole struct catches a field that is set in the built-in configuration but not
  // listed above. A new deviation from the defaults needs a line in both halves of this test.
  EXPECT_EQ(w, expected);
}

// The main window test starts from a default WindowConfig, so a changed default would move both
// sides of its comparison together. This test holds the defaults still.
TEST(AppContext, DefaultsOfAnEntryWithoutKeys) {
  WindowConfig d;
  EXPECT_TRUE(d.create);
  EXPECT_EQ(d.url.value, "index.html");
  EXPECT_TRUE(d.drag_drop_enabled);
  EXPECT_EQ(d.width, 800);
  EXPECT_EQ(d.height, 600);
  EXPECT_TRUE(d.resizable && d.maximizable && d.minimizable && d.closable && d.focus && d.focusable);
  EXPECT_TRUE(d.visible && d.decorations && d.shadow && d.allow_link_preview && d.general_autofill_enabled);
  EXPECT_FALSE(d.transparent || d.fullscreen || d.maximized || d.always_on_top || d.always_on_bottom);
  EXPECT_FALSE(d.hidden_title || d.incognito || d.javascript_disabled || d.use_https_scheme);
  EXPECT_EQ(d.title_bar_style, TitleBarStyle::Visible);
  EXPECT_EQ(d.scroll_bar_style, ScrollBarStyle::Default);
  EXPECT_FALSE(d.min_width || d.x || d.theme || d.devtools || d.background_color || d.data_store_identifier);
}

TEST(AppContext, TitleBarStyleFromTextIgnoresCase) {
  struct Case {
    const char* text;
    TitleBarStyle style;
  };
  // Unknown text gives Visible instead of an error. Only letter case is forgiven: "overlay " keeps
  // its trailing space, matches nothing and so gives Visible.
  for (const Case& c : {Case{"overlay", TitleBarStyle::Overlay}, Case{"Overlay", TitleBarStyle::Overlay},
                        Case{"OVERLAY", TitleBarStyle::Overlay}, Case{"transparent", TitleBarStyle::Transparent},
                        Case{"TransParent", TitleBarStyle::Transparent}, Case{"visible", TitleBarStyle::Visible},
                        Case{"", TitleBarStyle::Visible}, Case{"overlay ", TitleBarStyle::Visible},
                        Case{"hidden", TitleBarStyle::Visible}}) {
    EXPECT_EQ(title_bar_style_from_text(c.text), c.style) << '"' << c.text << '"';
  }
}

TEST(AppContext, ServiceSettingsAreExactInDeclaredOrder) {
  AppContext ctx = build();
  // The comparison is on the serialized text, so key order and the absence of whitespace count:
  // deep-link before updater, and endpoints before pubkey.
  std::string expected = std::string(R"({"deep-link":{"desktop":{"schemes":["zorvi"]}},"updater":{"endpoints":[")") +
                         ZORVI_TEST_DOWNLOAD_BASE + R"(/zorvi-desktop/latest.json"],"pubkey":")" +
                         std::string(updater_pubkey()) + R"("}})";
  EXPECT_EQ(ctx.config.service_settings.dump(), expected);
  EXPECT_EQ(updater_endpoint(), std::string(ZORVI_TEST_DOWNLOAD_BASE) + "/zorvi-desktop/latest.json");
}

TEST(AppContext, UpdaterKeyIsTheMinisignPublicKeyFileOfTheBuild) {
  std::ifstream in(ZORVI_TEST_UPDATER_PUBKEY_FILE, std::ios::binary);
  ASSERT_TRUE(in) << ZORVI_TEST_UPDATER_PUBKEY_FILE;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::string_view pubkey = updater_pubkey();
  // The sizes fit together: the key file has two lines of 56 characters, each with a newline,
  // which makes 114 bytes. Base64 turns every 3 bytes into 4 characters, so 114 / 3 * 4 = 152,
  // with no padding.
  ASSERT_EQ(pubkey.size(), 152u);
  auto decoded = base::base64_decode(pubkey);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, file);
  ASSERT_EQ(decoded->size(), 114u);

  // Line one is bytes 0 to 55 and line two is bytes 57 to 112; the newlines checked next sit at 56
  // and 113. The fatal size check above keeps these offsets in range.
  std::string line1 = decoded->substr(0, 56), line2 = decoded->substr(57, 56);
  EXPECT_EQ((*decoded)[56], '\n');
  EXPECT_EQ((*decoded)[113], '\n');
  const std::string comment = "untrusted comment: minisign public key: ";
  ASSERT_EQ(line1.substr(0, comment.size()), comment);
  std::string hex = line1.substr(comment.size());
  // The 40 characters of comment text leave 56 - 40 = 16 hex digits, two for each of the 8 bytes
  // of the key id.
  ASSERT_EQ(hex.size(), 16u);
  for (char c : hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << hex;

  auto blob = base::base64_decode(line2);
  ASSERT_TRUE(blob) << blob.error();
  // The 42 bytes are 2 for the algorithm mark, 8 for the key id and 32 for the key itself.
  ASSERT_EQ(blob->size(), 42u);
  EXPECT_EQ(blob->substr(0, 2), "Ed");
  // The comment names the id as a little-endian number.
  std::string id_hex;
  // Walks the id from its last byte, 9, down to its first, 2, so the most significant byte is
  // written first. Id bytes 01 02 ... 08 would come out as "0807060504030201".
  for (int i = 9; i >= 2; --i) {
    static const char digits[] = "0123456789ABCDEF";
    // Without the cast to unsigned char, a byte of 0x80 or more could be negative where char is
    // signed, and b >> 4 would index before the digit table.
    auto b = static_cast<unsigned char>((*blob)[static_cast<std::size_t>(i)]);
    id_hex += digits[b >> 4];
    id_hex += digits[b & 15];
  }
  EXPECT_EQ(id_hex, hex);

  // The last 32 bytes form a usable Ed25519 key.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(blob->data() + 10), 32);
  EXPECT_NE(key, nullptr);
  // Freeing a null key does nothing, so this line is fine even after the check above has failed.
  EVP_PKEY_free(key);
}

TEST(AppContext, PackageIdentity) {
  AppContext ctx = build();
  EXPECT_EQ(ctx.package.name, "Zorvi");
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 88u);
  EXPECT_EQ(ctx.package.version.patch, 17u);
  EXPECT_TRUE(ctx.package.version.pre.empty());
  EXPECT_TRUE(ctx.package.version.build.empty());
  EXPECT_EQ(ctx.package.version.to_string(), "0.88.17");
  // The version exists twice, parsed in the package and as optional text in the configuration.
  // Both must be changed together.
  EXPECT_EQ(ctx.package.version.to_string(), ctx.config.version.value_or(""));
  EXPECT_EQ(ctx.package.authors, "you");
  EXPECT_EQ(ctx.package.description, "Zorvi AI desktop app");
  EXPECT_EQ(ctx.package.package_name, "zorvi-desktop-app");
}

TEST(AppContext, IconsAndTablesAreReferencedNotCopied) {
  AppContext ctx = build();
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  // 32 * 32 pixels at 4 bytes each make 4096 bytes.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  // Comparing addresses rather than contents is what shows that the pixels, and the asset rows
  // below, are shared with their source.
  EXPECT_EQ(ctx.default_window_icon.rgba.data(), default_icon_pixels().data());
  EXPECT_EQ(ctx.assets.list_assets().data(), assets::fixture().list_assets().data());
  EXPECT_EQ(ctx.capabilities.allowed.size(), 155u);
  EXPECT_TRUE(ctx.capabilities.denied.empty());
}

TEST(AppContext, DefaultIconIsTheRoundedSquareWithItsRing) {
  auto px = default_icon_pixels();
  // Pixels lie row by row with four bytes each, alpha last. For example at(16, 1) points at byte
  // (1 * 32 + 16) * 4 = 192. Coordinates must stay within 0 to 31, as nothing here checks them.
  auto at = [&](int x, int y) { return &px[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  // Transparent corners, a faint shadow at the middle of each edge.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(at(x, y)[3], 0) << x << "," << y;
  for (auto [x, y] : {std::pair{16, 1}, {1, 16}, {30, 16}, {16, 30}}) {
    EXPECT_GT(at(x, y)[3], 0) << x << "," << y;
    EXPECT_LT(at(x, y)[3], 128) << x << "," << y;
  }
  // The square: opaque and near black in its middle and near its border.
  for (auto [x, y] : {std::pair{16, 16}, {6, 16}, {16, 6}, {25, 25}}) {
    const std::uint8_t* p = at(x, y);
    EXPECT_EQ(p[3], 255) << x << "," << y;
    // The three bytes are promoted to int before they are added, so the sum cannot wrap at 256.
    EXPECT_LT(p[0] + p[1] + p[2], 120) << x << "," << y;
  }
  // The ring: bright, saturated colours that differ around it.
  std::set<std::tuple<int, int, int>> colours;
  for (auto [x, y] : {std::pair{19, 9}, {23, 15}, {19, 22}, {12, 22}, {8, 15}, {12, 9}}) {
    const std::uint8_t* p = at(x, y);
    EXPECT_EQ(p[3], 255) << x << "," << y;
    int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
    EXPECT_GT(hi, 180) << x << "," << y;
    EXPECT_GT(hi - lo, 100) << x << "," << y;
    // Dividing by 64 sorts each channel into one of four bands, so 200 becomes 3 and 100 becomes
    // 1. Near-identical shades usually fall together, and the final count of 6 needs every sample
    // to land in a different combination of bands.
    colours.insert({p[0] / 64, p[1] / 64, p[2] / 64});
  }
  EXPECT_EQ(colours.size(), 6u);
}

TEST(AppContext, TwoBuildsAreIdenticalAndTheEnvironmentChangesNothing) {
  AppContext first = build();
  AppContext second = build();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.config.service_settings.dump(), second.config.service_settings.dump());

  // Variables that a configuration reader might consult, a different working folder and an
  // empty environment besides.
  const char* names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "ZORVI_SERVER_URL",
                         "ZORVI_DOWNLOAD_BASE", "ZORVI_UPDATER_PUBKEY_FILE", "ZORVI_FRONTEND_DIR", "LANG", "TZ"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // The value is copied before setenv runs, since the pointer from getenv may not survive a
    // change to that variable. An empty optional marks a variable that was not set, which differs
    // from one set to an empty string.
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    setenv(n, "/tmp/zorvi-context-test-elsewhere", 1);
  }
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::temp_directory_path());

  AppContext third = build();

  // Folder and variables are restored before the comparisons, so later tests in this process see
  // the original state even if the expectations below fail. build() has no fatal check that could
  // skip this.
  std::filesystem::current_path(cwd);
  for (auto& [n, v] : saved) {
    if (v) setenv(n.c_str(), v->c_str(), 1);
    else unsetenv(n.c_str());
  }
  EXPECT_EQ(first, third);
  EXPECT_EQ(first.config.service_settings.dump(), third.config.service_settings.dump());
}

// The thread entry function is called directly, without starting a thread, and must give the same
// context as build().
TEST(AppContext, ThreadMainReturnsTheBuiltContext) {
  auto from_thread = app_context_thread_main(assets::fixture());
  ASSERT_TRUE(from_thread) << from_thread.error();
  EXPECT_EQ(*from_thread, build());
}

}  // namespace
}  // namespace zorvi::context
