// The desktop backend is a module loaded only when a desktop opens: a headless run maps none of
// the toolkit's, the web engine's or the desktop services' libraries, and a missing module is a
// clear error for a desktop run.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "headless_process.h"

namespace zorvi::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDesktopLibraries[] = {
    "libgtk-3.so",    "libgdk-3.so",   "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",     "libsoup-3.0.so",
    "libsecret-1.so", "libpulse.so",   "libnotify.so",         "libayatana-appindicator3.so", "zorvi_desktop_backend.so",
};

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

TEST(DesktopModule, AHeadlessRunMapsNoneOfTheDesktopsLibraries) {
  XdgHome home;
  HeadlessProcess client(home);
  ASSERT_TRUE(client.request(Json{{"invoke", "get_platform"}}));
  std::ifstream maps("/proc/" + std::to_string(client.pid()) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  ASSERT_NE(text.str().find("libstdc++"), std::string::npos) << "the maps were not read";
  for (const char* library : kDesktopLibraries) {
    SCOPED_TRACE(library);
    EXPECT_EQ(text.str().find(library), std::string::npos);
  }
  EXPECT_EQ(client.finish(), 0);
}

TEST(DesktopModule, TheExecutableNeedsNoneOfThem) {
  std::string dynamic = output_of("readelf -d '" + client_binary().string() + "' 2>/dev/null");
  if (dynamic.find("NEEDED") == std::string::npos) GTEST_SKIP() << "readelf is not available";
  ASSERT_NE(dynamic.find("[libc.so.6]"), std::string::npos);
  for (const char* library : kDesktopLibraries) {
    SCOPED_TRACE(library);
    EXPECT_EQ(dynamic.find(library), std::string::npos);
  }
}

TEST(DesktopModule, TheModuleLeavesAudioToItsFirstUse) {
  fs::path module = client_binary().parent_path() / "zorvi_desktop_backend.so";
  ASSERT_TRUE(fs::exists(module)) << module;
  std::string dynamic = output_of("readelf -d '" + module.string() + "' 2>/dev/null");
  if (dynamic.find("NEEDED") == std::string::npos) GTEST_SKIP() << "readelf is not available";
  ASSERT_NE(dynamic.find("[libgtk-3.so.0]"), std::string::npos) << dynamic;
  // PulseAudio (and the codecs it brings) is opened when a recording first asks for audio.
  EXPECT_EQ(dynamic.find("[libpulse"), std::string::npos) << dynamic;
}

TEST(DesktopModule, AMissingModuleIsAClearErrorWhenADesktopIsAskedFor) {
  XdgHome home;
  // The executable alone, in a folder without the module.
  testsupport::TempDir lone;
  fs::path binary = lone / "zorvi-desktop";
  std::error_code ec;
  fs::create_hard_link(client_binary(), binary, ec);
  if (ec) fs::copy_file(client_binary(), binary);
  std::string env = "env";
  for (const auto& e : home.env()) env += " '" + e + "'";

  std::string found = output_of(env + " '" + client_binary().string() + "' --has-desktop-backend >/dev/null 2>&1; echo $?");
  EXPECT_EQ(found, "0\n");
  std::string missing = output_of(env + " '" + binary.string() + "' --has-desktop-backend >/dev/null 2>&1; echo $?");
  EXPECT_EQ(missing, "1\n");

  std::string run = output_of(env + " DISPLAY=:0 '" + binary.string() + "' 2>&1 </dev/null; echo \"exit $?\"");
  EXPECT_NE(run.find("the desktop backend (" + (lone / "zorvi_desktop_backend.so").string() + ") could not be loaded"),
            std::string::npos)
      << run;
  EXPECT_EQ(run.find("exit 0"), std::string::npos) << run;
  // The headless backend needs no module.
  std::string headless = output_of(env + " '" + binary.string() + "' --headless 2>/dev/null </dev/null; echo \"exit $?\"");
  EXPECT_NE(headless.find("exit 0"), std::string::npos) << headless;
}

}  // namespace
}  // namespace zorvi::testing
