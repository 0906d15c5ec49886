/*
 * Follows a hang sample from a file in the log folder to a sent event: choosing the files,
 * scrubbing identifying text, cutting the excerpt to size, building the event and running the
 * upload pass. The first tests call these steps one by one, and the upload tests run the whole
 * pass on a temporary folder. The pass reaches the client through a sink of three callbacks that
 * check for a client, send and flush, so a test can record or delay what happens there. A file
 * gets the .reported ending only after a successful flush, which is why an undelivered report is
 * found again by a later pass.
 */
#include "diagnostics/hang_report.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "diagnostics/error_tracking.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zorvi::diag {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Makes a lookup over fixed values, so that the tests do not depend on the real environment. The
// lambda owns the map and stays valid after this function returns, and std::less<> allows a search
// by string_view without building a string.
EnvironmentLookup env(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HangReportFiles, SelectsUnreportedSamples) {
  // A name must begin with hang- and end with .txt in exactly this letter case, while the part
  // between may be empty. The .reported ending fails that test, which keeps files already sent out
  // of later passes.
  EXPECT_EQ(select_hang_report_files({"hang-20250115T102030Z.txt", "hang-20250115T102030Z.txt.reported", "hang-.txt",
                                      "notes.txt", "zorvi.log", "Hang-1.txt", "hang-1.TXT"}),
            (std::vector<std::string>{"hang-20250115T102030Z.txt", "hang-.txt"}));
}

TEST(HangReportScrub, CollectsUserNames) {
  // USERNAME and the last component of HOME give the same name here, and it is listed once.
  EXPECT_EQ(collect_user_names(env({{"USERNAME", "jdoe"}, {"HOME", "/home/jdoe"}})), std::vector<std::string>{"jdoe"});
  // Blank values and values that are not valid UTF-8 are left out, and the trailing slash of HOME
  // does not hide its last component. The result is in sorted order although USER comes from a
  // different variable than anna.
  EXPECT_EQ(collect_user_names(env({{"USER", "zed"}, {"LOGNAME", " \t"}, {"USERNAME", "bad\xFF"}, {"HOME", "/home/anna/"}})),
            (std::vector<std::string>{"anna", "zed"}));
}

TEST(HangReportScrub, DropsIdentifyingHeaderLines) {
  // The flag tells whether the line is kept. A header name is recognised after leading spaces or
  // tabs, in its exact letter case, and only at the beginning of the line: OS Version stays, and
  // so does a line with a second Version further on.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Path:            /Applications/Zorvi.app", false},
      {"   Path: indented", false},
      {"\tIdentifier: ai.kandro.desktop", false},
      {"Physical footprint (peak):  130.1M", false},
      {"Hardware model:  Mac14,2", false},
      {"OS Version: macOS 14.2", true},
      {"Report Version: 7 Version: 2", true},
      {"path: lower case", true},
      {"    + 2400 main  (in zorvi-desktop-app)", true},
  };
  for (const auto& [line, kept] : cases) EXPECT_EQ(keep_report_line(line), kept) << line;
}

TEST(HangReportScrub, CutsAbsolutePathsToTheirLastComponent) {
  // The bytes \xE2\x80\xA6 are an ellipsis in UTF-8. A path starts with a slash at the beginning
  // of the text or after a space, an equals sign, a bracket or a quote, so relative paths and
  // Windows paths stay whole. What remains is the ellipsis, a slash and the last component:
  // /home/u1/work/app/main.c:42 keeps main.c:42, and a trailing slash is dropped. A slash standing
  // alone is not a path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"at /home/u1/work/app/main.c:42", "at \xE2\x80\xA6/main.c:42"},
      {"/usr/lib/x.dylib", "\xE2\x80\xA6/x.dylib"},
      {"file=/var/tmp/a.txt", "file=\xE2\x80\xA6/a.txt"},
      {"dir /Users/jane/Library/ end", "dir \xE2\x80\xA6/Library end"},
      {"<UUID> /Applications/Zorvi.app/Contents/MacOS/zorvi-desktop-app", "<UUID> \xE2\x80\xA6/zorvi-desktop-app"},
      {"(/a/b) [/c/d] '/e/f' \"/g/h\" </i/j>", "(\xE2\x80\xA6/b) [\xE2\x80\xA6/d] '\xE2\x80\xA6/f' \"\xE2\x80\xA6/h\" <\xE2\x80\xA6/j>"},
      {"relative/path/x and a/b", "relative/path/x and a/b"},
      {"C:\\Users\\jane\\app.exe", "C:\\Users\\jane\\app.exe"},
      {"no path here", "no path here"},
      {"root / alone", "root / alone"},
      {"only slashes //", "only slashes \xE2\x80\xA6/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_paths(in), out) << in;
}

TEST(HangReportScrub, ReplacesFreeStandingUserNames) {
  // A name is replaced only if no letter or digit touches it on either side. The é written as
  // \xC3\xA9 counts as a letter, so a check limited to ASCII would fail here, while underscore,
  // dot and backslash are boundaries: _jdoe.app becomes _~.app. In jdoejdoe the two halves touch
  // each other and both stay. Letter case must match.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"owner jdoe here", "jdoe", "owner ~ here"},
      {"jdoe", "jdoe", "~"},
      {"jdoe2 jdoex xjdoe", "jdoe", "jdoe2 jdoex xjdoe"},
      {"_jdoe.app", "jdoe", "_~.app"},
      {"jdoejdoe jdoe", "jdoe", "jdoejdoe ~"},
      {"jdoe\xC3\xA9 \xC3\xA9jdoe", "jdoe", "jdoe\xC3\xA9 \xC3\xA9jdoe"},
      {"C:\\Users\\jdoe\\AppData", "jdoe", "C:\\Users\\~\\AppData"},
      {"Jdoe", "jdoe", "Jdoe"},
      {"text", "", "text"},
  };
  for (const auto& [text, name, out] : cases) EXPECT_EQ(replace_user_name(text, name), out) << text;
}

TEST(HangReportScrub, ScrubsLineByLine) {
  std::string text = "Path: /Users/jdoe/x\r\nOpened /Users/jdoe/notes.txt\r\nby jdoe\nlast line jdoe";
  // The Path header disappears with its whole line, the carriage returns go with the line ends,
  // and the last line counts without a newline. In the second line the user name vanishes together
  // with the directories, so no ~ is left there.
  EXPECT_EQ(scrub_report_lines(text, {"jdoe"}),
            (std::vector<std::string>{"Opened \xE2\x80\xA6/notes.txt", "by ~", "last line ~"}));
}

TEST(HangReportExcerpt, KeepsWholeLinesBelowTheLimit) {
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  std::string wide;
  // These 4000 characters take 8000 bytes, so a limit counted in bytes would refuse the very first
  // line.
  for (int i = 0; i < 4000; ++i) wide += e_acute;
  // 4000 + 1 characters, then 3998 + 1 = 7999 < 8000: both fit; the next line would reach 8000.
  std::vector<std::string> lines = {wide, std::string(3998, 'b'), "", "c"};
  EXPECT_EQ(build_hang_excerpt(lines), wide + "\n" + std::string(3998, 'b') + "\n");
  // A line that does not fit stops the excerpt even when later ones would.
  EXPECT_EQ(build_hang_excerpt({"a", std::string(7998, 'x'), "b"}), "a\n");
  // The newline counts towards the limit. 8000 characters need 8001 places and are refused, while
  // 7999 characters plus a newline make exactly 8000 and are kept whole.
  EXPECT_EQ(build_hang_excerpt({std::string(8000, 'x'), "b"}), "");
  EXPECT_EQ(build_hang_excerpt({std::string(7999, 'x')}), std::string(7999, 'x') + "\n");
}

TEST(HangReportEvent, ParsedSampleFields) {
  auto sample = parse_hang_sample(testing::read_file(testing::fixture_path("hang-app-lock.txt")));
  ASSERT_TRUE(sample);
  // The sampling time is taken from the digits in the file name and appears as sampled_at below.
  // The address in the excerpt is redacted while the event is built, before any client hook sees
  // it.
  Event e = make_hang_event("hang-20250115T102030Z.txt", sample, "excerpt with jane@example.com\n");
  EXPECT_EQ(e.level, EventLevel::Warning);
  ASSERT_EQ(e.exceptions.size(), 1u);
  const ExceptionInfo& x = e.exceptions[0];
  EXPECT_EQ(x.type, "MainThreadHang");
  EXPECT_EQ(x.value, "Main thread hung in zorvi_desktop_app_lib::tray::setup (zorvi-desktop-app), waiting on a lock");
  EXPECT_EQ(x.mechanism->type, "hang_watch");
  EXPECT_EQ(x.mechanism->handled, true);
  ASSERT_EQ(x.stacktrace->size(), 9u);
  // The stack trace runs from the outermost frame to the innermost, so the program start comes
  // first.
  EXPECT_EQ(x.stacktrace->front().function, "start");
  EXPECT_EQ(x.stacktrace->front().package, "dyld");
  // The library name fills both the package and the file name of a frame.
  EXPECT_EQ(x.stacktrace->front().filename, "dyld");
  EXPECT_EQ(x.stacktrace->front().in_app, false);
  // Counted from 0 at start, frame 6 of this sample is the culprit tray::setup, which is the app's
  // own code.
  EXPECT_EQ((*x.stacktrace)[6].in_app, true);
  // Origin and culprit identify the hang. Sample counts, file name and time are left out, since
  // they would put repeated hangs at the same place into different groups.
  EXPECT_EQ(e.fingerprint, (std::vector<std::string>{"main-thread-hang", "app", "zorvi_desktop_app_lib::tray::setup"}));
  EXPECT_EQ(e.tags, (std::map<std::string, std::string>{{"hang.origin", "app"},
                                                        {"hang.culprit_library", "zorvi-desktop-app"},
                                                        {"hang.waiting_on", "a lock"}}));
  EXPECT_EQ(e.extra, (base::Json{{"culprit", "zorvi_desktop_app_lib::tray::setup"},
                                 {"culprit_samples", 2300},
                                 {"sample_file", "hang-20250115T102030Z.txt"},
                                 {"sampled_at", "2025-01-15T10:20:30+00:00"},
                                 {"sample", "excerpt with [redacted]\n"}}));
  EXPECT_TRUE(e.extra["culprit_samples"].is_number());

  HangSample plain = *sample;
  // Without a known wait the sentence ends after the library name, with no trailing comma clause.
  plain.waiting_on.reset();
  EXPECT_EQ(make_hang_event("hang-x.txt", plain, "").exceptions[0].value,
            "Main thread hung in zorvi_desktop_app_lib::tray::setup (zorvi-desktop-app)");
}

TEST(HangReportEvent, IdleAndUnreadableSamples) {
  auto idle = parse_hang_sample(testing::read_file(testing::fixture_path("hang-idle.txt")));
  ASSERT_TRUE(idle);
  Event e = make_hang_event("hang-manual.txt", idle, "");
  EXPECT_EQ(e.exceptions[0].value, "Main thread hung; the sample caught it idle after it recovered");
  EXPECT_FALSE(e.tags.contains("hang.waiting_on"));
  EXPECT_EQ(e.tags.at("hang.origin"), "idle");
  // The name hang-manual.txt holds no time stamp, so the key is left out instead of being filled
  // with a substitute.
  EXPECT_FALSE(e.extra.contains("sampled_at"));

  // A sample that could not be parsed still produces an event. It has no stack trace and gets a
  // fixed fingerprint, so unreadable samples form one group of their own.
  e = make_hang_event("hang-20250115T102030Z.txt", std::nullopt, "");
  EXPECT_EQ(e.exceptions[0].value, "Main thread hung; the sample could not be read");
  EXPECT_FALSE(e.exceptions[0].stacktrace);
  EXPECT_EQ(e.exceptions[0].mechanism->type, "hang_watch");
  EXPECT_EQ(e.fingerprint, (std::vector<std::string>{"main-thread-hang", "unreadable-sample"}));
  EXPECT_EQ(e.tags, (std::map<std::string, std::string>{{"hang.origin", "unknown"}}));
  EXPECT_EQ(e.extra, (base::Json{{"sample_file", "hang-20250115T102030Z.txt"},
                                 {"sampled_at", "2025-01-15T10:20:30+00:00"},
                                 {"sample", ""}}));

  // A stamp must have the full form and be a real date. The names fail through month 13, a missing
  // Z, 30 February, an extra character after the Z, and no stamp at all.
  for (std::string_view name : {"hang-20251315T102030Z.txt", "hang-20250115T102030.txt", "hang-20250230T000000Z.txt",
                                "hang-20250115T102030Zx.txt", "hang-.txt"}) {
    EXPECT_FALSE(make_hang_event(name, std::nullopt, "").extra.contains("sampled_at")) << name;
  }
}

TEST(HangReportEvent, FramePathsAreCutToo) {
  HangSample s;
  s.culprit = "/Users/jane/src/lib.rs";
  s.culprit_library = "/opt/libs/libx.dylib";
  // The path sits inside a longer function name to show that the text before it survives: f /a/b
  // keeps its f. The sample count must come through unchanged.
  s.frames = {{"f /a/b", "/c/d", 1}};
  s.waiting_on = "/usr/lib/liby.dylib";
  HangSample r = redact_hang_frames(s);
  EXPECT_EQ(r.culprit, "\xE2\x80\xA6/lib.rs");
  EXPECT_EQ(r.culprit_library, "\xE2\x80\xA6/libx.dylib");
  EXPECT_EQ(r.frames[0], (HangPathFrame{"f \xE2\x80\xA6/b", "\xE2\x80\xA6/d", 1}));
  EXPECT_EQ(r.waiting_on, "\xE2\x80\xA6/liby.dylib");
}

// A log folder with samples, and a sink that records what the pass sends.
struct Pass {
  TempDir dir;
  bool bound = true;
  bool flush_ok = true;
  std::vector<Event> sent;
  int flushes = 0;

  Pass() {
    // Four entries have the name of an unreported sample: a readable one, an empty file, a file
    // with invalid UTF-8 and a folder. The .reported file and the notes must be left alone.
    testing::write_file(dir.path() / "hang-20250115T102030Z.txt",
                        testing::read_file(testing::fixture_path("hang-app-lock.txt")));
    testing::write_file(dir.path() / "hang-empty.txt", "");
    testing::write_file(dir.path() / "hang-bad.txt", "Call graph:\n\xFF\xFE\n");
    testing::write_file(dir.path() / "hang-old.txt.reported", "old");
    testing::write_file(dir.path() / "notes.txt", "notes");
    // The name fits but there is no text to read, so the pass must report the folder as unreadable
    // and go on.
    fs::create_directory(dir.path() / "hang-folder.txt");
  }
  void run() {
    // The callbacks work on this object directly, so changing bound or flush_ok before run decides
    // how the pass goes.
    HangReportSink sink{[this] { return bound; }, [this](Event e) { sent.push_back(std::move(e)); },
                        [this](std::chrono::milliseconds timeout) {
                          EXPECT_EQ(timeout, 5s);
                          ++flushes;
                          return flush_ok;
                        }};
    upload_stored_hang_reports(dir.path(), sink, env({{"USER", "jdoe"}, {"HOME", "/home/jdoe"}}));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& entry : fs::directory_iterator(dir.path())) out.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted to make them comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  const Event* event_for(std::string_view file) const {
    for (const Event& e : sent) {
      // The result points into sent and is valid only until another run adds events to it.
      if (e.extra["sample_file"] == file) return &e;
    }
    return nullptr;
  }
};

TEST(HangReportUpload, SendsEachSampleAndMarksThemAfterASuccessfulFlush) {
  Pass p;
  p.run();
  EXPECT_EQ(p.sent.size(), 4u);
  // One flush covers the whole pass rather than one for each file.
  EXPECT_EQ(p.flushes, 1);
  EXPECT_EQ(p.names(), (std::vector<std::string>{"hang-20250115T102030Z.txt.reported", "hang-bad.txt.reported",
                                                 "hang-empty.txt.reported", "hang-folder.txt.reported",
                                                 "hang-old.txt.reported", "notes.txt"}));
  // The old content shows that the file was neither sent again nor overwritten by a rename.
  EXPECT_EQ(testing::read_file(p.dir.path() / "hang-old.txt.reported"), "old");

  const Event* parsed = p.event_for("hang-20250115T102030Z.txt");
  ASSERT_TRUE(parsed);
  std::string excerpt = parsed->extra["sample"];
  // These two checks would also pass on an empty excerpt, so the ones after them name text that
  // has to remain.
  EXPECT_EQ(excerpt.find("Path:"), std::string::npos);
  EXPECT_EQ(excerpt.find("/Applications"), std::string::npos);
  EXPECT_NE(excerpt.find("+zorvi-desktop-app (0.88.17) <5C1E1E1E-0000-0000-0000-000000000000> \xE2\x80\xA6/zorvi-desktop-app\n"),
            std::string::npos);
  EXPECT_TRUE(excerpt.starts_with("Analysis of sampling zorvi-desktop-app (pid 4242) every 1 millisecond\n"
                                  "Process:         zorvi-desktop-app [4242]\n\nOS Version:"));

  for (std::string_view unreadable : {"hang-empty.txt", "hang-bad.txt", "hang-folder.txt"}) {
    const Event* e = p.event_for(unreadable);
    ASSERT_TRUE(e) << unreadable;
    EXPECT_EQ(e->exceptions[0].value, "Main thread hung; the sample could not be read");
    // The key is present but empty, so readable and unreadable samples give events with the same
    // basic extras.
    EXPECT_EQ(e->extra["sample"], "");
  }
}

TEST(HangReportUpload, FailedFlushMarksNothing) {
  Pass p;
  // The events are handed over before the flush fails, yet no file is renamed. The next pass sends
  // them again, so a report may arrive twice but is not lost.
  p.flush_ok = false;
  p.run();
  EXPECT_EQ(p.sent.size(), 4u);
  EXPECT_TRUE(fs::exists(p.dir.path() / "hang-20250115T102030Z.txt"));
  EXPECT_TRUE(fs::exists(p.dir.path() / "hang-empty.txt"));
  EXPECT_FALSE(fs::exists(p.dir.path() / "hang-empty.txt.reported"));
}

TEST(HangReportUpload, WithoutAClientTheReportsStayAsTheyAre) {
  Pass p;
  // Without a client the pass must stop before it renames anything, or reports would be marked
  // that nobody received.
  p.bound = false;
  auto before = p.names();
  p.run();
  EXPECT_TRUE(p.sent.empty());
  EXPECT_EQ(p.flushes, 0);
  EXPECT_EQ(p.names(), before);
}

TEST(HangReportUpload, NothingToSendMeansNoFlush) {
  TempDir dir;
  testing::write_file(dir.path() / "notes.txt", "x");
  int flushes = 0;
  // Sending anything at all fails the test, since neither folder holds a matching file.
  HangReportSink sink{[] { return true; }, [](Event) { ADD_FAILURE(); }, [&](std::chrono::milliseconds) {
                        ++flushes;
                        return true;
                      }};
  upload_stored_hang_reports(dir.path(), sink, env({}));
  // A folder that does not exist is treated like an empty one, without an error.
  upload_stored_hang_reports(dir.path() / "missing", sink, env({}));
  EXPECT_EQ(flushes, 0);
}

TEST(HangReportUpload, ReachesTheIngestionServiceThroughTheBoundClient) {
  testsupport::FakeHttpServer server;
  ASSERT_TRUE(server.start());
  // The service holds its first answer until the test lets it go.
  std::mutex mutex;
  std::condition_variable changed;
  bool answer = false;
  server.route("POST", "/api/9/envelope/", [&](const testsupport::RecordedRequest&) {
    std::unique_lock lock(mutex);
    // The limit of 10 s lets the handler finish even if the test ends before it sets answer.
    changed.wait_for(lock, 10s, [&] { return answer; });
    return testsupport::FakeResponse{200, {}, "{}"};
  });

  TempDir dir;
  testing::write_file(dir.path() / "hang-a.txt", testing::read_file(testing::fixture_path("hang-idle.txt")));
  // The project id 9 must match the route registered above, because the client derives the
  // envelope path from it.
  auto dsn = parse_dsn("http://0123456789abcdefABCDEF01@127.0.0.1:" + std::to_string(server.port()) + "/9");
  ASSERT_TRUE(dsn);
  auto options = error_tracking_options(*dsn);
  options.shutdown_timeout = 0ms;
  ErrorTrackingGuard guard = bind_error_tracking(ErrorTrackingClient::start(std::move(options)));

  // A flush that does not finish in time leaves the file for the next start. The sink's flush
  // is shortened so that the test does not wait the full 5 s.
  HangReportSink sink = error_tracking_sink();
  sink.flush = [](std::chrono::milliseconds) { return flush_error_tracking(50ms); };
  upload_stored_hang_reports(dir.path(), sink, env({}));
  EXPECT_TRUE(fs::exists(dir.path() / "hang-a.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "hang-a.txt.reported"));

  {
    std::lock_guard lock(mutex);
    // Set under the lock, so the handler cannot check the flag and then miss the notification
    // before it starts to wait.
    answer = true;
  }
  changed.notify_all();
  // This call uses the default sink with its normal flush time, which also has to cover the event
  // still pending from the first pass.
  upload_stored_hang_reports(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "hang-a.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "hang-a.txt.reported"));
  // The first event was late but not lost, so the one file leads to two requests and back() is the
  // one from the second pass.
  ASSERT_EQ(server.request_count(), 2u);
  auto body = server.requests().back().body;
  EXPECT_NE(body.find("\"type\":\"MainThreadHang\""), std::string::npos);
  EXPECT_NE(body.find("\"environment\":\"production\""), std::string::npos);
  // The route handler refers to the mutex, the condition variable and the flag. They were declared
  // after the server and would be destroyed before it, so the server is stopped first.
  server.stop();
}

}  // namespace
}  // namespace zorvi::diag
