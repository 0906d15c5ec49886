// The desktop entries and default-handler list that launch at login and the URL scheme write.
#include "platform/desktop/desktop_entry.h"

#include <gtest/gtest.h>

namespace zorvi::platform::desktop {
namespace {

TEST(DesktopEntryTest, ExecArgumentsSurviveBothLevelsOfEscaping) {
  struct Case {
    const char* path;
    const char* written;  // as it stands in the file
  };
  // Take /opt/a\b: the Exec parser needs the single backslash written as two, and the file's
  // reader needs each of those doubled, which makes four. A quote becomes \" and then \\", and a
  // space needs nothing beyond the surrounding quotes.
  const Case cases[] = {
      {"/usr/bin/zorvi-desktop", R"("/usr/bin/zorvi-desktop")"},
      {"/opt/My App/zorvi", R"("/opt/My App/zorvi")"},
      // " ` $ \ are escaped for the Exec parser; the file's reader then wants every \ doubled.
      {R"(/opt/a"b)", R"("/opt/a\\"b")"},
      {"/opt/$HOME`x`", R"("/opt/\\$HOME\\`x\\`")"},
      {R"(/opt/a\b)", R"("/opt/a\\\\b")"},
      // A field code must not appear by accident.
      {"/opt/100%u", R"("/opt/100%%u")"},
  };
  for (const auto& c : cases) {
    auto got = exec_argument(c.path);
    // A refused path gives an empty result, so this must hold before the value is read.
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.written) << c.path;
  }
}

TEST(DesktopEntryTest, TextThatWouldBreakTheFileIsRefused) {
  // A line break would let a path add keys of its own to the entry.
  EXPECT_FALSE(exec_argument("/opt/x\nExec=/bin/evil"));
  EXPECT_FALSE(exec_argument("/opt/x\ry"));
  // An empty path names no program to start.
  EXPECT_FALSE(exec_argument(""));
  // The same rule holds for the name: its line break would otherwise add a Hidden key to the
  // entry.
  EXPECT_FALSE(autostart_entry("Zorvi\nHidden=true", "/usr/bin/zorvi-desktop"));
  // The semicolon separates items in the MimeType list, so a scheme containing one would be read
  // as two items.
  EXPECT_FALSE(scheme_handler_entry("Zorvi", "/usr/bin/zorvi-desktop", {"zorvi;x"}));
  EXPECT_FALSE(scheme_handler_entry("Zorvi", "/usr/bin/zorvi-desktop", {""}));
}

TEST(DesktopEntryTest, EntriesStartTheProgramAsRequired) {
  auto login = autostart_entry("Zorvi", "/opt/zorvi/zorvi-desktop");
  ASSERT_TRUE(login);
  EXPECT_NE(login->find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(login->find("\nType=Application\n"), std::string::npos);
  // No arguments at login.
  EXPECT_NE(login->find("\nExec=\"/opt/zorvi/zorvi-desktop\"\n"), std::string::npos);
  EXPECT_NE(login->find("\nName=Zorvi\n"), std::string::npos);

  // Several schemes share one entry; each becomes its own x-scheme-handler type, closed by a
  // semicolon.
  auto handler = scheme_handler_entry("Zorvi", "/opt/zorvi/zorvi-desktop", {"zorvi", "zorvi-dev"});
  ASSERT_TRUE(handler);
  // The program is quoted but %u stands outside the quotes, as a separate argument for the desktop
  // to fill in.
  EXPECT_NE(handler->find("\nExec=\"/opt/zorvi/zorvi-desktop\" %u\n"), std::string::npos);
  EXPECT_NE(handler->find("\nMimeType=x-scheme-handler/zorvi;x-scheme-handler/zorvi-dev;\n"), std::string::npos);
  EXPECT_NE(handler->find("\nNoDisplay=true\n"), std::string::npos);
}

TEST(DesktopEntryTest, DefaultHandlerIsSetWithoutDisturbingTheRestOfTheList) {
  const std::string mime = "x-scheme-handler/zorvi";
  const std::string id = "com.kandro.desktop-handler.desktop";
  // `before` and `after` are whole file texts, so comments, blank lines and the order of other
  // keys are compared too.
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  // In the replacement case the new value takes the place of the first match, and the later one
  // goes, although it has spaces around its equals sign. Where the group has to be created, a
  // blank line sets it off from the text before it.
  const Case cases[] = {
      {"empty file", "", "[Default Applications]\nx-scheme-handler/zorvi=com.kandro.desktop-handler.desktop\n"},
      {"group created after others",
       "[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/zorvi=com.kandro.desktop-handler.desktop\n"},
      {"appended to the group, before the next one",
       "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\na/b=c.desktop;\n",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/zorvi=com.kandro.desktop-handler.desktop\n"
       "\n[Added Associations]\na/b=c.desktop;\n"},
      {"an older handler replaced, repeats dropped",
       "# mine\n[Default Applications]\nx-scheme-handler/zorvi=old.desktop\ntext/html=firefox.desktop\n"
       "x-scheme-handler/zorvi = older.desktop\n",
       "# mine\n[Default Applications]\nx-scheme-handler/zorvi=com.kandro.desktop-handler.desktop\n"
       "text/html=firefox.desktop\n"},
      {"the same key in another group is left alone",
       "[Removed Associations]\nx-scheme-handler/zorvi=old.desktop\n",
       "[Removed Associations]\nx-scheme-handler/zorvi=old.desktop\n\n[Default Applications]\n"
       "x-scheme-handler/zorvi=com.kandro.desktop-handler.desktop\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_default_handler(c.before, mime, id), c.after) << c.name;
}

}  // namespace
}  // namespace zorvi::platform::desktop
