/*
 * Checks which paths and addresses an admitted call may touch. Most tests take the route of a real
 * call: scopes_of asks decide_call for the grants, gathers their scopes, and path_allowed,
 * url_allowed or opener_path_allowed then judges one value against them. Path entries contain
 * variables that are filled in from ScopeVariables, and paths are compared as text, so the files
 * named here need not exist. DynamicFsScope adds files and folders picked at run time to what
 * those scopes cover.
 */
#include "context/scope_check.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "context/command_decision.h"
#include "context/dynamic_fs_scope.h"

namespace zorvi::context {
namespace {

const ScopeVariables kVars{"/home/ada", "/home/ada/.cache/com.kandro.desktop"};
const std::string kRec = "/home/ada/.cache/com.kandro.desktop/recordings";

// ServiceScopes holds pointers to scopes, as DenyEntriesWin shows by passing &scope, so the set
// has to outlive every result of scopes_of. A static gives it the life of the process.
const CapabilitySet& caps() {
  static const CapabilitySet set = *build_capability_set();
  return set;
}

// The scopes a service sees for one admitted call.
ServiceScopes scopes_of(std::string_view name, std::string_view window) {
  CallDecision d = decide_call(caps(), name, window, window, CallOrigin::local());
  const auto* b = std::get_if<decision::Builtin>(&d);
  EXPECT_NE(b, nullptr) << name << " from " << window;
  // The ASSERT macros return without a value and cannot be used in a function with a result, so
  // EXPECT and this early return take their place.
  if (!b) return {};
  return scopes_for_call(caps(), b->service, b->grants);
}

// Works on the text alone: "/a/b/../c" loses b and becomes "/a/c", and ".." at the root stays at
// the root. A path that does not start with "/" has no absolute form and gives nullopt.
TEST(NormalizeAbsolutePath, IsLexical) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  for (const Case& c : {Case{"/a/b", "/a/b"}, Case{"/a/b/", "/a/b"}, Case{"/a//b", "/a/b"}, Case{"/a/./b", "/a/b"},
                        Case{"/a/b/../c", "/a/c"}, Case{"/../../a", "/a"}, Case{"/", "/"}, Case{"/..", "/"},
                        Case{"a/b", std::nullopt}, Case{"", std::nullopt}, Case{"./a", std::nullopt}}) {
    EXPECT_EQ(normalize_absolute_path(c.in), c.out) << c.in;
  }
}

// Uses std::string members because many paths are assembled from kRec at run time.
struct PathCase {
  std::string command;
  std::string window;
  std::string path;
  bool allowed;
};

TEST(PathAllowed, FollowsTheCommandScopes) {
  const std::vector<PathCase> cases = {
      // read_dir (scope 3): the folder and its direct subfolders, nothing deeper.
      {"plugin:fs|read_dir", "main", kRec, true},
      {"plugin:fs|read_dir", "main", kRec + "/", true},
      {"plugin:fs|read_dir", "main", kRec + "/2024", true},
      {"plugin:fs|read_dir", "main", kRec + "/2024/05", false},
      {"plugin:fs|read_dir", "main", "/home/ada/.cache/com.kandro.desktop", false},
      // mkdir (scope 8): the same shape.
      {"plugin:fs|mkdir", "main", kRec, true},
      {"plugin:fs|mkdir", "main", kRec + "/session-1", true},
      {"plugin:fs|mkdir", "main", kRec + "/session-1/part", false},
      // read_file (scope 6): any depth below, not the folder itself, not the cache folder.
      {"plugin:fs|read_file", "main", kRec + "/a.wav", true},
      {"plugin:fs|read_file", "main", kRec + "/x/y/z/a.wav", true},
      {"plugin:fs|read_file", "main", kRec, false},
      {"plugin:fs|read_file", "main", "/home/ada/.cache/com.kandro.desktop/a.wav", false},
      {"plugin:fs|read_file", "main", "/home/ada/.cache/com.kandro.desktop/recordings-old/a.wav", false},
      // ".." cannot climb out, and "." changes nothing.
      {"plugin:fs|read_file", "main", kRec + "/../secrets.txt", false},
      {"plugin:fs|read_file", "main", kRec + "/x/../../../../../etc/passwd", false},
      {"plugin:fs|read_file", "main", kRec + "/x/../a.wav", true},
      {"plugin:fs|read_file", "main", kRec + "/./a.wav", true},
      // Relative paths are never allowed.
      {"plugin:fs|read_file", "main", "recordings/a.wav", false},
      // Case-sensitive.
      {"plugin:fs|read_file", "main", "/home/ada/.cache/com.kandro.desktop/Recordings/a.wav", false},
      // write_text_file of the recorder pill (scope 15).
      {"plugin:fs|write_text_file", "recorder-pill", kRec + "/notes.txt", true},
      {"plugin:fs|write_text_file", "recorder-pill", "/home/ada/notes.txt", false},
      // open of the main window: scopes 5 and 9 together.
      {"plugin:fs|open", "main", kRec + "/a/b.wav", true},
      {"plugin:fs|open", "main", kRec, false},
      // Opener paths (scope 2): the home folder and below.
      {"plugin:opener|open_path", "main", "/home/ada", true},
      {"plugin:opener|open_path", "main", "/home/ada/Documents/report.pdf", true},
      {"plugin:opener|open_path", "main", "/home/adam/x", false},
      {"plugin:opener|open_path", "main", "/etc/passwd", false},
      {"plugin:opener|open_path", "main", "/home/ada/../bob/x", false},
  };
  for (const PathCase& c : cases) {
    ServiceScopes scopes = scopes_of(c.command, c.window);
    // Dots are resolved before matching. In kRec + "/x/../../../../../etc/passwd" the five ".."
    // remove x and four folders, which leaves /home/etc/passwd, outside the scope.
    EXPECT_EQ(path_allowed(scopes, c.path, kVars), c.allowed) << c.command << " " << c.path;
  }
}

TEST(PathAllowed, UnknownFoldersCoverNothing) {
  ServiceScopes scopes = scopes_of("plugin:fs|read_file", "main");
  EXPECT_FALSE(path_allowed(scopes, "/recordings/a.wav", ScopeVariables{}));
  EXPECT_FALSE(path_allowed(scopes, "/recordings/a.wav", ScopeVariables{"", "relative/cache"}));
}

TEST(PathAllowed, VariableFoldersAreLiteralNotPatterns) {
  ScopeVariables odd{"/home/*", "/cache/[x]"};
  ServiceScopes read = scopes_of("plugin:fs|read_file", "main");
  EXPECT_TRUE(path_allowed(read, "/cache/[x]/recordings/a.wav", odd));
  EXPECT_FALSE(path_allowed(read, "/cache/x/recordings/a.wav", odd));
  ServiceScopes open = scopes_of("plugin:opener|open_path", "main");
  EXPECT_FALSE(path_allowed(open, "/home/bob/x", odd));
  EXPECT_TRUE(path_allowed(open, "/home/*/x", odd));
}

TEST(PathAllowed, DenyEntriesWin) {
  // The first list allows and the second denies. The key file lies in both, which makes the second
  // check below a test of precedence.
  CommandScope scope{{nlohmann::json{{"path", "$HOME/**"}}}, {nlohmann::json{{"path", "$HOME/.ssh/**"}}}};
  ServiceScopes scopes{{&scope}};
  EXPECT_TRUE(path_allowed(scopes, "/home/ada/a.txt", kVars));
  EXPECT_FALSE(path_allowed(scopes, "/home/ada/.ssh/id_ed25519", kVars));
  DynamicFsScope picked;
  picked.allow_file("/home/ada/.ssh/id_ed25519");
  // Picking a file does not lift a deny entry that covers it.
  EXPECT_FALSE(path_allowed(scopes, "/home/ada/.ssh/id_ed25519", kVars, &picked));
}

TEST(PathAllowed, PickedFilesJoinTheMainWindowsWriteScope) {
  DynamicFsScope picked;
  ServiceScopes write = scopes_of("plugin:fs|write_file", "main");
  const std::string outside = "/home/ada/Documents/export.csv";
  // A dynamic scope without picks adds nothing to the call's own scopes.
  EXPECT_FALSE(path_allowed(write, outside, kVars, &picked));
  ASSERT_TRUE(picked.allow_file(outside));  // the save dialog's pick
  EXPECT_TRUE(path_allowed(write, outside, kVars, &picked));
  // Asked a second time because a pick is not used up by the first check.
  EXPECT_TRUE(path_allowed(write, outside, kVars, &picked));
  // Only that file.
  EXPECT_FALSE(path_allowed(write, "/home/ada/Documents/other.csv", kVars, &picked));
  EXPECT_FALSE(path_allowed(write, "/home/ada/Documents", kVars, &picked));
  // A picked file is not treated as a folder, so nothing below it is covered.
  EXPECT_FALSE(path_allowed(write, outside + "/x", kVars, &picked));
  // Without the service's own scope the call's scopes alone decide.
  EXPECT_FALSE(path_allowed(write, outside, kVars));
}

// The flag chooses between direct entries only and every depth; the folder itself is covered
// either way. The trailing "/" of "/data/flat/" makes no difference.
TEST(DynamicFsScope, FoldersWithDirectOrAllEntries) {
  DynamicFsScope picked;
  ASSERT_TRUE(picked.allow_directory("/data/flat/", false));
  ASSERT_TRUE(picked.allow_directory("/data/deep", true));
  // A relative or empty path is refused with false and adds nothing, which the "relative.txt" row
  // below confirms.
  EXPECT_FALSE(picked.allow_file("relative.txt"));
  EXPECT_FALSE(picked.allow_directory("", true));

  struct Case {
    const char* path;
    bool allowed;
  };
  // The near misses check whole path components: "/data/flatter" only shares a text prefix with
  // "/data/flat", and "/data/flat/../secret" resolves to "/data/secret".
  for (const Case& c : {Case{"/data/flat", true}, Case{"/data/flat/a.txt", true}, Case{"/data/flat/sub", true},
                        Case{"/data/flat/sub/b.txt", false}, Case{"/data/flatter/a.txt", false},
                        Case{"/data/flat/../secret", false}, Case{"/data/deep", true},
                        Case{"/data/deep/a/b/c.txt", true}, Case{"/data/deeper", false}, Case{"/data", false},
                        Case{"relative.txt", false}}) {
    EXPECT_EQ(picked.allows(c.path), c.allowed) << c.path;
  }
  // A picked name with pattern characters is itself, not a pattern.
  ASSERT_TRUE(picked.allow_file("/pics/*.png"));
  EXPECT_TRUE(picked.allows("/pics/*.png"));
  EXPECT_FALSE(picked.allows("/pics/cat.png"));
  // The root folder picked recursively covers everything absolute.
  DynamicFsScope root;
  root.allow_directory("/", true);
  EXPECT_TRUE(root.allows("/etc/hosts"));
}

// Four threads add to one scope and query it at the same time. Each uses its own folder of names,
// so a lookup can succeed only through that thread's own earlier pick.
TEST(DynamicFsScope, IsSafeToShareBetweenThreads) {
  DynamicFsScope picked;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the threads run; picked is shared by
    // reference.
    threads.emplace_back([&picked, t] {
      for (int i = 0; i < 200; ++i) {
        std::string p = "/picks/" + std::to_string(t) + "/" + std::to_string(i);
        picked.allow_file(p);
        EXPECT_TRUE(picked.allows(p));
      }
    });
  }
  // All threads have to finish before picked is destroyed, and destroying a thread that was not
  // joined would end the process.
  for (auto& th : threads) th.join();
  EXPECT_TRUE(picked.allows("/picks/3/199"));
}

struct UrlCase {
  std::string window;
  std::string url;
  bool allowed;
};

TEST(UrlAllowed, OpenerScopesPerWindow) {
  const std::vector<UrlCase> cases = {
      {"main", "https://zorvi.ai/pricing", true},
      {"main", "http://example.com", true},
      {"main", "mailto:ada@example.com", true},
      {"main", "tel:+4930123456", true},
      {"main", "x-apple.systempreferences:com.apple.preference.security", true},
      {"main", "file:///etc/passwd", false},
      {"main", "javascript:alert(1)", false},
      {"main", "HTTPS://zorvi.ai", false},
      {"main", "ftp://example.com", false},
      {"main", "https:/example.com", false},
      {"reminder-12", "https://meet.example.com/j/1", true},
      {"reminder-12", "mailto:x@example.com", true},
      {"reminder-12", "x-apple.systempreferences:com.apple.preference.security", false},
      {"reminder-12", "file:///tmp/x", false},
  };
  for (const UrlCase& c : cases) {
    ServiceScopes scopes = scopes_of("plugin:opener|open_url", c.window);
    EXPECT_EQ(url_allowed(scopes, c.url), c.allowed) << c.window << " " << c.url;
  }
}

// The last argument asks for a certain application. No entry of these scopes names one, so such a
// request is refused even where the address or path itself is covered.
TEST(UrlAllowed, NoEntryNamesAnApplication) {
  for (const char* window : {"main", "reminder-1"}) {
    ServiceScopes scopes = scopes_of("plugin:opener|open_url", window);
    EXPECT_TRUE(url_allowed(scopes, "https://zorvi.ai", std::nullopt)) << window;
    EXPECT_FALSE(url_allowed(scopes, "https://zorvi.ai", "firefox")) << window;
  }
  ServiceScopes paths = scopes_of("plugin:opener|open_path", "main");
  EXPECT_TRUE(opener_path_allowed(paths, "/home/ada/a.pdf", kVars));
  EXPECT_FALSE(opener_path_allowed(paths, "/home/ada/a.pdf", kVars, "evince"));
}

// The whole address has to match. The star may be empty and runs across "/", "?" and "#"; in
// "a-b-b-c" the first star can take "-" and the second "-b-".
TEST(UrlPatternMatches, StarIsAnyRun) {
  EXPECT_TRUE(url_pattern_matches("https://*", "https://"));
  EXPECT_TRUE(url_pattern_matches("https://*", "https://a/b?c#d"));
  EXPECT_TRUE(url_pattern_matches("*", ""));
  EXPECT_TRUE(url_pattern_matches("a*b*c", "a-b-b-c"));
  EXPECT_FALSE(url_pattern_matches("a*b*c", "a-b-b-"));
  EXPECT_FALSE(url_pattern_matches("https://*", "http://a"));
  // "?" and "[" are ordinary URL characters.
  EXPECT_TRUE(url_pattern_matches("https://a?b", "https://a?b"));
  // Would match if "?" were a wildcard as it is in LabelGlob.
  EXPECT_FALSE(url_pattern_matches("https://a?b", "https://axb"));
  EXPECT_FALSE(url_pattern_matches("https://[ab]", "https://a"));
}

}  // namespace
}  // namespace zorvi::context
