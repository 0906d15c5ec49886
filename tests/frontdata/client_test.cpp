// The whole client as a black box: the spill commands and a snapshot through the control
// protocol.
#include <gtest/gtest.h>

#include "app/headless_process.h"
#include "base/base64.h"
#include "frontdata/snapshot_crop.h"
#include "frontdata/snapshot_png.h"
#include "pattern.h"

namespace zorvi::frontdata {
namespace {

using zorvi::testing::HeadlessProcess;
using zorvi::testing::Json;
using zorvi::testing::XdgHome;

// Each test gets a fresh XDG home and starts its own client in it, so files left by one test
// cannot satisfy or spoil another.
class FrontdataClient : public ::testing::Test {
 protected:
  XdgHome home;

  // A missing reply is recorded as a non-fatal failure together with the client's stderr, and an
  // empty Json is returned, so the test runs on and the caller's own comparison then fails as
  // well.
  Json ask(HeadlessProcess& client, Json request) {
    auto reply = client.request(std::move(request));
    EXPECT_TRUE(reply) << client.stderr_text();
    return reply ? *reply : Json();
  }
  // Searches the whole home, not just the expected data folder, so a spill folder created in the
  // wrong place is found too.
  bool any_spill_folder() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root()))
      if (entry.path().filename() == "inactive-memory") return true;
    return false;
  }
};

TEST_F(FrontdataClient, SpillCommandsRefuseAndWriteNothing) {
  HeadlessProcess client(home);
  EXPECT_EQ(ask(client, {{"invoke", "memory_spill_open"}})["error"],
            "Durable inactive storage ownership is unsupported on this platform");
  // 2147483649 is 2^31 + 1. The reply has to name the quota and not the platform, unlike the one
  // for open above.
  EXPECT_EQ(ask(client, {{"invoke", "memory_spill_begin"}, {"args", {{"session", "s"}, {"bytes", 2147483649ull}}}})["error"],
            "Inactive process storage quota exceeded");
  // The offset "+0042" has to get through parsing, sign and leading zeros included: the error is
  // about the session, not about the offset.
  Json append = {{"invoke", "memory_spill_append"},
                 {"body_base64", base::base64_encode(std::string_view("chunk"))},
                 {"headers", {{"x-zorvi-cache-session", "s"}, {"x-zorvi-cache-record", "r"}, {"x-zorvi-cache-offset", "+0042"}}}};
  EXPECT_EQ(ask(client, append)["error"], "Inactive data session ended");
  // The session is as dead as before, yet the trailing space now decides the error, so the offset
  // is checked before the session.
  append["headers"]["x-zorvi-cache-offset"] = "42 ";
  EXPECT_EQ(ask(client, append)["error"], "Invalid inactive offset");
  EXPECT_EQ(ask(client, {{"invoke", "memory_spill_clear"}, {"window", "launcher"}, {"args", {{"session", "s"}}}})["error"],
            "Inactive storage is main-window only");
  ask(client, {{"page_load", "started"}, {"window", "main"}});
  EXPECT_EQ(ask(client, {{"invoke", "memory_spill_read"},
                         {"args", {{"session", "s"}, {"id", "i"}, {"offset", 0}, {"length", 1}}}})["error"],
            "Inactive data session ended");
  // The client is finished before the folder search, so that files written on its way out would be
  // found too.
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
  EXPECT_FALSE(any_spill_folder());
}

TEST_F(FrontdataClient, SnapshotOfTheMainPage) {
  HeadlessProcess client(home);
  EXPECT_EQ(ask(client, {{"script", {{"snapshot", {{"scale", 1.5}}}}}})["ok"], true);
  auto reply = ask(client, {{"invoke", "capture_view_snapshot"}, {"args", {{"rect", {10, 20, 100, 50}}}}});
  // Stops here on failure, because the next line reads a field that only a successful reply is
  // expected to have.
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  auto bytes = base::base64_decode(reply["bytes_base64"].get<std::string>());
  ASSERT_TRUE(bytes);
  auto image = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
                          kSnapshotMaxDecodeAlloc);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 150u);
  EXPECT_EQ(image->height, 75u);
  // The crop starts at 10 × 1.5 = 15 and 20 × 1.5 = 30. Its last pixel (149, 74) must therefore
  // come from 15 + 149 = 164 and 30 + 74 = 104, which shows that the image was cut and not
  // resampled.
  EXPECT_EQ(testing::position_of(*image, 0, 0), std::make_pair(15u, 30u));
  EXPECT_EQ(testing::position_of(*image, 149, 74), std::make_pair(164u, 104u));

  // The same small rectangle is used for both refusals, so that the window or the abandoned
  // capture is the cause and not the area.
  EXPECT_EQ(ask(client, {{"invoke", "capture_view_snapshot"}, {"window", "launcher"}, {"args", {{"rect", {0, 0, 1, 1}}}}})["error"],
            "view snapshots can only be taken in the main window");
  ask(client, {{"script", {{"snapshot", {{"abandon", true}}}}}});
  EXPECT_EQ(ask(client, {{"invoke", "capture_view_snapshot"}, {"args", {{"rect", {0, 0, 1, 1}}}}})["error"],
            "snapshot was abandoned");
  // A script for a window that does not exist is refused, and the client must still end normally
  // afterwards.
  EXPECT_EQ(ask(client, {{"script", {{"snapshot", {{"window", "nowhere"}}}}}})["ok"], false);
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

}  // namespace
}  // namespace zorvi::frontdata
