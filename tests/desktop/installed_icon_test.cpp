// The tray's choice between the installed icon's name and a written image file.
#include "platform/desktop/installed_icon.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace zorvi::platform::desktop {
namespace {

namespace fs = std::filesystem;

// Each case builds a small icon tree in its own temporary folder and asks has_installed_icon
// whether the name is there. The case's files go under a second search folder, while the first is
// never created, so a hit also shows that a missing folder does not end the search.
TEST(InstalledIconTest, FoundInHicolorInAnySizeOrUnthemedOnly) {
  struct Case {
    const char* what;
    std::vector<const char*> files;  // under the second folder; a trailing '/' makes a folder
    // The name that climbs out would, joined to the icons folder, resolve to the file the case
    // creates, so it must be refused for its form, not for want of a file.
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {"a size of hicolor", {"hicolor/256x256/apps/com.x.app.png"}, "com.x.app", true},
      {"scalable", {"hicolor/scalable/apps/com.x.app.svg"}, "com.x.app", true},
      {"a scaled size", {"hicolor/48x48@2/apps/com.x.app.png"}, "com.x.app", true},
      {"unthemed, in the folder itself", {"com.x.app.xpm"}, "com.x.app", true},
      {"another application's icon", {"hicolor/48x48/apps/com.y.app.png"}, "com.x.app", false},
      {"a name that only starts the same", {"hicolor/48x48/apps/com.x.application.png"}, "com.x.app", false},
      {"another context than apps", {"hicolor/48x48/actions/com.x.app.png"}, "com.x.app", false},
      {"another theme than hicolor", {"Adwaita/48x48/apps/com.x.app.png"}, "com.x.app", false},
      {"an extension no theme reads", {"hicolor/48x48/apps/com.x.app.jpg"}, "com.x.app", false},
      {"a folder by the icon's name", {"hicolor/48x48/apps/com.x.app.png/"}, "com.x.app", false},
      {"a name that climbs out", {"hicolor/48x48/apps/com.x.app.png"}, "../icons/hicolor/48x48/apps/com.x.app", false},
      {"an empty name", {"hicolor/48x48/apps/.png"}, "", false},
      {"nothing installed", {}, "com.x.app", false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    // The first folder does not exist, the second holds the files: every folder is searched.
    const fs::path missing = dir / "missing";
    const fs::path present = dir / "icons";
    // Made even when a case lists no files, so "nothing installed" searches an empty folder and
    // not a missing one.
    fs::create_directories(present);
    for (std::string file : c.files) {
      if (file.ends_with('/')) {
        fs::create_directories(present / file);
      } else {
        // The stream below does not create folders, so the parents must exist first.
        fs::create_directories((present / file).parent_path());
        // The content is no real image, so a hit rests on the path alone.
        std::ofstream(present / file) << "icon";
      }
    }
    EXPECT_EQ(has_installed_icon(c.name, {missing, present}), c.found) << c.what;
  }
}

}  // namespace
}  // namespace zorvi::platform::desktop
