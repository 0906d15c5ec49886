// The release commands through the whole client: the headless binary reaches the TLS fake
// through the test hooks this process sets (the child inherits them).
#include <gtest/gtest.h>

#include "app/headless_process.h"
#include "releases/release_fixture.h"

namespace zorvi::releases::testing {
namespace {

using zorvi::testing::HeadlessProcess;
using zorvi::testing::Json;
using zorvi::testing::XdgHome;

using ReleaseHeadlessClient = ReleaseTest;

// One client process answers the whole sequence, and the order matters: the mapped libraries are
// read before the first fetch and again after the download. Of the two offers, one is lost by a
// discard and the other by a failed download, so both ways are seen separately.
TEST_F(ReleaseHeadlessClient, CheckDownloadAndDiscardThroughTheControlProtocol) {
  // Signed with the test key, not the built-in one: the client must refuse the package.
  serve_catalog(catalog_json("0.90.0"));
  publish("0.90.0", std::string(5000, 'x'));
  XdgHome home;
  HeadlessProcess client(home);

  auto bad = client.request(Json{{"invoke", "release_channel_check"},
                                 {"args", {{"channel", "beta"}, {"runningChannel", "stable"}, {"runningReleaseId", "0.88.17"}, {"dev", false}}}});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ((*bad)["ok"], false);
  EXPECT_EQ((*bad)["error"],
            "invalid args `channel` for command `release_channel_check`: unknown variant `beta`, expected `stable` or `alpha`");
  // The HTTP and cryptography libraries are loaded by the first download and signature check,
  // not at start-up.
  constexpr const char* kLoadedOnFirstUse[] = {"libcurl.so", "libcrypto.so", "libssl.so"};
  // The client has answered one request by now, so it is up, and that request failed while its
  // arguments were read, before any download.
  std::string at_start = client.mapped_files();
  // Guards the loop below, since an empty text contains no library name and would pass it.
  ASSERT_NE(at_start.find("libstdc++"), std::string::npos) << "the maps were not read";
  for (const char* library : kLoadedOnFirstUse) EXPECT_EQ(at_start.find(library), std::string::npos) << library;

  // A null expectedUid stands for no account, which the alpha channel does not accept.
  auto alpha = client.request(Json{{"invoke", "release_channel_check"},
                                   {"args", {{"channel", "alpha"}, {"runningChannel", "stable"}, {"runningReleaseId", "0.88.17"}, {"expectedUid", nullptr}, {"dev", false}}}});
  ASSERT_TRUE(alpha.has_value());
  EXPECT_EQ((*alpha)["error"], "Sign in to verify Alpha access");

  // Leaves expectedUid out altogether; for the stable channel that is no error.
  Json check_args = {{"channel", "stable"}, {"runningChannel", "stable"}, {"runningReleaseId", "0.88.17"}, {"dev", false}};
  auto first = client.request(Json{{"invoke", "release_channel_check"}, {"args", check_args}});
  auto second = client.request(Json{{"invoke", "release_channel_check"}, {"args", check_args}});
  ASSERT_TRUE(first && second);
  ASSERT_EQ((*first)["ok"], true) << first->dump();
  EXPECT_EQ((*first)["value"]["kind"], "offer");
  EXPECT_EQ((*first)["value"]["offer"]["releaseId"], "0.90.0");
  const std::string a = (*first)["value"]["offer"]["id"];
  const std::string b = (*second)["value"]["offer"]["id"];
  EXPECT_NE(a, b);

  auto discard = client.request(Json{{"invoke", "release_channel_discard"}, {"args", {{"id", a}}}});
  ASSERT_TRUE(discard.has_value());
  // Matching the text shows that value is present as an explicit null directly after ok.
  EXPECT_EQ(discard->dump().find(R"("ok":true,"value":null)") != std::string::npos, true) << discard->dump();
  auto gone = client.request(Json{{"invoke", "release_channel_download"}, {"args", {{"id", a}}}});
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ((*gone)["error"], "Release offer expired");

  // The package is transferred before its signature is refused, which is why progress events and
  // the newly loaded libraries can be checked below.
  auto refused = client.request(Json{{"invoke", "release_channel_download"}, {"args", {{"id", b}}}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["error"], "The update was signed with another key.");
  std::string after_download = client.mapped_files();
  for (const char* library : kLoadedOnFirstUse) EXPECT_NE(after_download.find(library), std::string::npos) << library;
  // How the 5000 bytes split into events is not fixed, so it is enough that one event reports the
  // full count.
  bool progressed = false;
  for (const auto& line : client.seen()) {
    if (line.contains("event") && line["event"] == "release-channel://download-progress") {
      EXPECT_EQ(line["target"], "*");
      EXPECT_EQ(line["payload"]["id"], b);
      progressed = progressed || line["payload"]["downloaded"] == 5000;
    }
  }
  EXPECT_TRUE(progressed);
  // The refused download has dropped offer b, so the install finds no offer under that id.
  auto install = client.request(Json{{"invoke", "release_channel_install"}, {"args", {{"id", b}}}});
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ((*install)["error"], "Release offer expired");
  EXPECT_EQ(client.finish(), 0);
}

}  // namespace
}  // namespace zorvi::releases::testing
