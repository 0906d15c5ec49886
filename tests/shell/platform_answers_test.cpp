// The platform commands and the install location.
#include <gtest/gtest.h>

#include "command_call.h"
#include "shell/install_location.h"

namespace zorvi::shell {
namespace {

using platform::OrderedJson;
using testing::call;
using testing::FakeApp;

TEST(PlatformAnswers, FixedAnswers) {
  auto app = FakeApp::make();
  EXPECT_EQ(call(*app, "get_platform").value(), "windows");
  // The answer is compared as dumped text, so key order counts as well as the values, and a new
  // application version has to be entered here too.
  EXPECT_EQ(call(*app, "get_platform_info").value().dump(), R"({"os":"windows","app_version":"0.88.17"})");
  EXPECT_TRUE(call(*app, "frontmost_app").value().is_null());
}

TEST(PlatformAnswers, PermissionKeysAreExactText) {
  auto app = FakeApp::make();
  const char* known[] = {"accessibility", "screen_recording", "full_disk_access"};
  for (const char* key : known) {
    SCOPED_TRACE(key);
    // For a known key the status is an ordinary successful answer, while opening the settings pane
    // fails. A caller can ask for the status without having to handle an error.
    EXPECT_EQ(call(*app, "os_permission_status", OrderedJson{{"permission", key}}).value(), "not_applicable");
    auto open = call(*app, "open_permission_settings", OrderedJson{{"permission", key}});
    EXPECT_FALSE(open.ok());
    EXPECT_EQ(open.error(), "Opening this permission's settings pane is only supported on macOS.");
  }
  // Keys are matched exactly: other case, a space on either side, the empty string and an
  // unrelated name are all unknown. The status command reports that as a value, the open command
  // as an error that repeats the key unchanged, spaces included.
  for (const char* other : {"Screen_Recording", " screen_recording", "screen_recording ", "", "camera"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(call(*app, "os_permission_status", OrderedJson{{"permission", other}}).value(), "unknown");
    EXPECT_EQ(call(*app, "open_permission_settings", OrderedJson{{"permission", other}}).error(),
              std::string("unknown permission key: ") + other);
  }
  // Leaving the argument out and giving it the wrong type produce different messages, and both
  // name the argument and the command.
  EXPECT_EQ(call(*app, "os_permission_status").error(),
            "invalid args `permission` for command `os_permission_status`: command os_permission_status missing "
            "required key permission");
  EXPECT_EQ(call(*app, "open_permission_settings", OrderedJson{{"permission", true}}).error(),
            "invalid args `permission` for command `open_permission_settings`: invalid type: boolean `true`, "
            "expected a string");
}

// A home folder that is merely a text prefix must not be shortened. "/opt/Ap" begins
// "/opt/Apps/Example" but ends inside a component, so the path stays whole, while "/opt/Apps"
// gives "~/Example" with or without its trailing slash. An empty home changes nothing, and "/"
// gives "~/usr/bin" without a doubled slash.
TEST(InstallLocation, ShortensHomeOnlyAtAComponentBoundary) {
  struct Case {
    const char* executable;
    std::optional<std::string> home;
    const char* path;
  };
  const Case cases[] = {
      {"/opt/Apps/Example/zorvi-desktop", std::nullopt, "/opt/Apps/Example"},
      {"/opt/Apps/Example/zorvi-desktop", "/opt/Apps", "~/Example"},
      {"/opt/Apps/Example/zorvi-desktop", "/opt/Apps/", "~/Example"},
      {"/opt/Apps/Example/zorvi-desktop", "/opt/Apps/Example", "~"},
      {"/opt/Apps/Example/zorvi-desktop", "/opt/Ap", "/opt/Apps/Example"},
      {"/home/alice/x/zorvi-desktop", "/home/al", "/home/alice/x"},
      {"/home/alice/x/zorvi-desktop", "", "/home/alice/x"},
      {"/home/alice/x/zorvi-desktop", "/elsewhere", "/home/alice/x"},
      {"/usr/bin/zorvi-desktop", "/", "~/usr/bin"},
  };
  for (const auto& c : cases) {
    // The placeholder keeps an unset home apart from an empty one in the failure output.
    SCOPED_TRACE(std::string(c.executable) + " HOME=" + c.home.value_or("(unset)"));
    EXPECT_EQ(inspect_install_location(std::filesystem::path(c.executable), c.home).path, c.path);
  }
}

TEST(InstallLocation, BundlesTranslocationAndVolumes) {
  // The executable's folder ends in Contents/MacOS, so the reported path climbs two more levels,
  // to the bundle itself.
  auto bundle = inspect_install_location(std::filesystem::path("/Apps/Zorvi.app/Contents/MacOS/zorvi"), std::nullopt);
  EXPECT_EQ(bundle.path, "/Apps/Zorvi.app");
  EXPECT_FALSE(bundle.translocated);

  EXPECT_TRUE(inspect_install_location(std::filesystem::path("/var/AppTranslocation/X/Contents/MacOS/z"), std::nullopt)
                  .translocated);
  // The folder name has to match as a whole component; a longer name that starts the same way does
  // not count.
  EXPECT_FALSE(inspect_install_location(std::filesystem::path("/var/AppTranslocation2/bin/z"), std::nullopt).translocated);

  // Volumes counts only as the first component below the root, so neither a deeper folder of that
  // name nor a relative path is taken for a mounted disk.
  EXPECT_TRUE(inspect_install_location(std::filesystem::path("/Volumes/Disk/bin/z"), std::nullopt).on_mounted_volume);
  EXPECT_FALSE(inspect_install_location(std::filesystem::path("/opt/Volumes/z"), std::nullopt).on_mounted_volume);
  EXPECT_FALSE(inspect_install_location(std::filesystem::path("Volumes/bin/z"), std::nullopt).on_mounted_volume);

  // A Contents/MacOS folder without two levels above it cannot name a bundle.
  EXPECT_EQ(inspect_install_location(std::filesystem::path("Contents/MacOS/z"), std::nullopt), InstallLocation{});
}

TEST(InstallLocation, FallbackAndTextRepair) {
  // Without an executable path, or with a bare file name that has no folder, the result is the
  // default value, even when a home folder is given.
  EXPECT_EQ(inspect_install_location(std::nullopt, "/home/a"), InstallLocation{});
  EXPECT_EQ(inspect_install_location(std::filesystem::path("zorvi"), std::nullopt), InstallLocation{});
  // The byte FF can never occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, so the
  // path can still be written as JSON text.
  EXPECT_EQ(inspect_install_location(std::filesystem::path("/opt/bad\xff/z"), std::nullopt).path, "/opt/bad\xEF\xBF\xBD");
}

TEST(InstallLocation, AnswersEightKeysInOrder) {
  auto app = FakeApp::make();
  app->paths().executable = "/opt/zorvi/zorvi-desktop";
  auto answer = call(*app, "get_install_location").value();
  std::vector<std::string> keys;
  // The keys are gathered by walking the object, because looking them up by name would not show
  // their order.
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "read_only", "parent_writable", "translocated", "on_mounted_volume",
                                            "quarantined", "mount_point", "fs_type"}));
  EXPECT_EQ(answer["read_only"], false);
  EXPECT_EQ(answer["parent_writable"], true);
  EXPECT_EQ(answer["mount_point"], "");
  EXPECT_EQ(answer["fs_type"], "");
  // A default location still writes out every key, and parent_writable is the one flag that starts
  // as true.
  EXPECT_EQ(InstallLocation{}.to_json().dump(),
            R"({"path":"","read_only":false,"parent_writable":true,"translocated":false,"on_mounted_volume":false,"quarantined":false,"mount_point":"","fs_type":""})");
}

}  // namespace
}  // namespace zorvi::shell
