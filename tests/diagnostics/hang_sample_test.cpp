/*
 * Checks how the text of a sampled process is turned into a blamed function. The frames of the
 * first thread's call graph are read, the heaviest path through that tree is followed, and one
 * frame on it becomes the culprit, together with an origin and, where it can be told, what it was
 * waiting on. parse_hang_sample goes through the whole chain, while reading frames, cleaning
 * names, recognising own code and choosing the culprit are also tested alone. Larger samples come
 * from fixture files and small trees from graph().
 */
#include "diagnostics/hang_sample.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag_test_util.h"
#include "diagnostics/symbol_demangle.h"

namespace zorvi::diag {
namespace {

std::string fixture(std::string_view name) { return testing::read_file(testing::fixture_path(name)); }

std::vector<std::string> functions(const HangSample& s) {
  std::vector<std::string> out;
  for (const auto& f : s.frames) out.push_back(f.function);
  return out;
}

// A call graph from (depth, count, function, library) rows under one thread header.
std::string graph(const std::vector<std::tuple<int, std::string, std::string, std::string>>& rows,
                  std::string before_thread = "") {
  // The header and marker come first because frames count only after a marker and a thread line.
  // before_thread leaves room for lines between the two.
  std::string text = "Header: x\nCall graph:\n" + before_thread + "    100 Thread_1   main-thread\n";
  for (const auto& [depth, count, function, library] : rows) {
    // Two more spaces before the plus sign put a frame one level deeper, as the parser builds the
    // tree from the column of the count. The count is passed as text so that a test can write a
    // number too large to parse.
    text += "    " + std::string(static_cast<std::size_t>(depth) * 2, ' ') + "+ " + count + " " + function +
            "  (in " + library + ") + 4  [0x1]\n";
  }
  return text;
}

TEST(HangSampleParser, OwnCulpritBelowACalloutWaitingOnALock) {
  auto sample = parse_hang_sample(fixture("hang-app-lock.txt"));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->origin, HangOrigin::App);
  EXPECT_EQ(sample->culprit, "zorvi_desktop_app_lib::tray::setup");
  EXPECT_EQ(sample->culprit_library, "zorvi-desktop-app");
  EXPECT_EQ(sample->culprit_samples, 2300u);
  // The lock is recognised from the frames below the culprit and described in words instead of by
  // the name of their library.
  EXPECT_EQ(sample->waiting_on, "a lock");
  EXPECT_EQ(functions(*sample),
            (std::vector<std::string>{"start", "main", "zorvi_desktop_app_lib::run", "-[NSApplication run]",
                                      "__CFRunLoopRun", "__CFRUNLOOP_IS_CALLING_OUT_TO_A_SOURCE0_PERFORM_FUNCTION__",
                                      "zorvi_desktop_app_lib::tray::setup", "std::sync::mutex::Mutex<T>::lock",
                                      "__psynch_mutexwait"}));
  // Counts belong to the single frame: main was seen 2400 times, while the culprit further down
  // was seen 2300 times, and culprit_samples takes the latter.
  EXPECT_EQ(sample->frames[1], (HangPathFrame{"main", "zorvi-desktop-app", 2400}));
}

TEST(HangSampleParser, IdleEventLoopWinsOverOwnFrames) {
  auto sample = parse_hang_sample(fixture("hang-idle.txt"));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->origin, HangOrigin::Idle);
  // An idle hang names the waiting call itself as the culprit and reports no wait, since the main
  // thread was merely waiting for events.
  EXPECT_EQ(sample->culprit, "mach_msg2_trap");
  EXPECT_EQ(sample->culprit_library, "libsystem_kernel.dylib");
  EXPECT_FALSE(sample->waiting_on);
}

TEST(HangSampleParser, PathEndingInTheCalloutBlamesTheCallout) {
  auto sample = parse_hang_sample(fixture("hang-system-callout.txt"));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->origin, HangOrigin::System);
  // Nothing below the callout is left to blame, so the callout itself is named.
  EXPECT_EQ(sample->culprit, "_dispatch_client_callout");
  EXPECT_FALSE(sample->waiting_on);
}

TEST(HangSampleParser, WaitingOnTheFirstForeignLibraryBelow) {
  auto sample = parse_hang_sample(fixture("hang-waiting-library.txt"));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->origin, HangOrigin::App);
  EXPECT_EQ(sample->culprit, "zorvi_desktop_app_lib::meetings::stop");
  EXPECT_EQ(sample->waiting_on, "CoreAudio");
}

TEST(HangSampleParser, TextsWithoutUsableFramesGiveNothing) {
  // The marker must be the first text on its line, frames count only after a thread line, and a
  // blank line ends the block. The last text therefore has a valid frame that comes too late.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"no marker", "    100 Thread_1\n    + 100 main  (in zorvi-desktop-app) + 4\n"},
      {"marker after other text", "Note: Call graph:\n    100 Thread_1\n    + 100 f  (in a) + 4\n"},
      {"marker without a thread", "Call graph:\n    + 100 f  (in a) + 4\n"},
      {"thread without frames", "Call graph:\n    100 Thread_1\n\n    + 100 f  (in a) + 4\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_hang_sample(text));
  }
}

TEST(HangSampleParser, ReadsOnlyTheFirstThreadsBlock) {
  // An indented marker counts; frames before the first thread and after the second are ignored.
  std::string text =
      "Process: x\n   Call graph:\n\n    + 999 early  (in a) + 1\n    100 Thread_1\n"
      "    + 100 first  (in a) + 1\n    200 Thread_2\n    + 200 second  (in a) + 1\n";
  auto frames = read_sample_frames(text);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].function, "first");
  EXPECT_EQ(frames[0].depth, 6u);  // "    + "

  // A blank line after the first thread ends reading as well.
  frames = read_sample_frames("Call graph:\n  1 Thread_1\n  + 1 a  (in l)\n \t\n  + 1 b  (in l)\n");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].function, "a");
}

TEST(HangSampleParser, HeaviestPathFollowsTheBiggestChildAndKeepsTheFirstOnTies) {
  // The children left and right both have 40 samples, and the first one wins. A comparison that
  // let an equal count replace the earlier child would end in right_leaf.
  auto sample = parse_hang_sample(graph({
      {0, "100", "root", "zorvi-desktop-app"},
      {1, "40", "left", "libA"},
      {2, "40", "left_leaf", "libA"},
      {1, "40", "right", "libB"},
      {2, "40", "right_leaf", "libB"},
      {1, "20", "small", "libC"},
  }));
  ASSERT_TRUE(sample);
  EXPECT_EQ(functions(*sample), (std::vector<std::string>{"root", "left", "left_leaf"}));

  // Here the heavier child comes second, so the result shows that the count decides and not the
  // order in the text.
  sample = parse_hang_sample(graph({
      {0, "100", "root", "libA"},
      {1, "10", "light", "libA"},
      {1, "90", "heavy", "libA"},
      {2, "90", "heavy_leaf", "libA"},
  }));
  ASSERT_TRUE(sample);
  EXPECT_EQ(functions(*sample), (std::vector<std::string>{"root", "heavy", "heavy_leaf"}));
}

TEST(HangSampleParser, CountTooLargeSkipsTheLineAlone) {
  // The number has 25 digits and does not fit into 64 bits. Capping it would make huge the
  // heaviest child, and giving up would end the path at root. Skipping just this line lets next,
  // with 60 samples, take its place.
  auto sample = parse_hang_sample(graph({
      {0, "100", "root", "libA"},
      {1, "1234567890123456789012345", "huge", "libA"},
      {1, "60", "next", "libA"},
      {2, "60", "leaf", "libA"},
  }));
  ASSERT_TRUE(sample);
  EXPECT_EQ(functions(*sample), (std::vector<std::string>{"root", "next", "leaf"}));
}

TEST(HangSampleParser, CleansFunctionNames) {
  // Rust escapes such as $LT$ and $u20$ become the characters they stand for. Double dots turn
  // into :: in a plain path but stay inside angle brackets. A hash is removed only at the end of
  // the name and only as h with 16 lowercase hex digits, so the uppercase one and the one in the
  // middle remain. Names starting with _ZN are demangled first and then lose their hash as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zorvi_desktop_app_lib..tray..setup::h0123456789abcdef", "zorvi_desktop_app_lib::tray::setup"},
      {"<T as core..any..Any>::type_id", "<T as core..any..Any>::type_id"},
      {"alloc::vec::Vec$LT$u8$GT$::push", "alloc::vec::Vec<u8>::push"},
      {"$LT$$RF$T$u20$as$u20$core..fmt..Debug$GT$::fmt", "<&T as core..fmt..Debug>::fmt"},
      {"f$LP$$BP$x$C$$u27$y$u3b$$RP$$u5b$$u5d$$u7b$$u7d$", "f(*x,'y;)[]{}"},
      {"a::b::h0123456789ABCDEF", "a::b::h0123456789ABCDEF"},
      {"a::h0123456789abcdef::b", "a::h0123456789abcdef::b"},
      {"_ZN4core3ptr13drop_in_place17h0123456789abcdefE", "core::ptr::drop_in_place"},
      {"_ZN5zorvi4diag3runEv", "zorvi::diag::run()"},
      {"  padded  ", "padded"},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(clean_function_name(raw), clean) << raw;
}

TEST(HangSampleParser, DemanglerLeavesPlainTextAlone) {
  // The bare prefix _Z is not a complete mangled name, so it has to come back unchanged like
  // ordinary text.
  for (std::string_view text : {"main", "-[NSApplication run]", "_Z", ""}) EXPECT_EQ(demangle_symbol(text), text);
}

TEST(HangSampleParser, OwnFrameRules) {
  // A frame is the app's own only if it lies in the app's binary and is neither standard library
  // code nor an entry function. Standard library code compiled into the binary is recognised by
  // its path, even behind a leading angle bracket. main and run are excluded because they enclose
  // the app's other work and would say little as culprits.
  const std::vector<std::pair<HangPathFrame, bool>> cases = {
      {{"zorvi_desktop_app_lib::tray::setup", "zorvi-desktop-app", 1}, true},
      {{"some_helper", "zorvi-desktop-app", 1}, true},
      {{"core::ptr::drop", "zorvi-desktop-app", 1}, false},
      {{"<alloc::vec::Vec<u8>>::push", "zorvi-desktop-app", 1}, false},
      {{"main", "zorvi-desktop-app", 1}, false},
      {{"zorvi_desktop_app::main", "zorvi-desktop-app", 1}, false},
      {{"zorvi_desktop_app_lib::run", "zorvi-desktop-app", 1}, false},
      {{"zorvi_desktop_app_lib::tray::setup", "libzorvi.dylib", 1}, false},
  };
  for (const auto& [frame, own] : cases) EXPECT_EQ(is_own_frame(frame), own) << frame.function;
}

TEST(HangSampleParser, CulpritRules) {
  auto path = [](std::vector<std::pair<std::string, std::string>> frames) {
    std::vector<HangPathFrame> out;
    // The equal counts keep sample numbers from influencing the choice, so position, function and
    // library must decide.
    for (auto& [function, library] : frames) out.push_back({function, library, 10});
    return out;
  };
  struct Case {
    std::string name;
    std::vector<HangPathFrame> path;
    HangOrigin origin;
    std::string culprit;
    std::optional<std::string> waiting_on;
  };
  // Below the last callout, or on the whole path without one, the app's library code goes before
  // other own code, even if the latter is deeper: a wins over helper. With nothing own there, the
  // deepest frame outside the kernel library is blamed, so CFThing is chosen above mach_msg2_trap.
  // A lock found below the culprit goes before a nearer library, which is why CoreAudio is not
  // named, and kernel frames alone give no wait. A lock above the culprit is ignored.
  const std::vector<Case> cases = {
      {"own frame under a dispatch callout",
       path({{"main", "zorvi-desktop-app"}, {"_dispatch_client_callout", "libdispatch.dylib"},
             {"helper", "zorvi-desktop-app"}}),
       HangOrigin::App, "helper", std::nullopt},
      {"library code preferred over other own code",
       path({{"zorvi_desktop_app_lib::a", "zorvi-desktop-app"}, {"helper", "zorvi-desktop-app"}}),
       HangOrigin::App, "zorvi_desktop_app_lib::a", std::nullopt},
      {"own frames above the callout do not count",
       path({{"zorvi_desktop_app_lib::a", "zorvi-desktop-app"}, {"__NSFireTimer", "Foundation"},
             {"CFThing", "CoreFoundation"}, {"mach_msg2_trap", "libsystem_kernel.dylib"}}),
       HangOrigin::System, "CFThing", std::nullopt},
      {"no callout, nothing own: the deepest frame",
       path({{"start", "dyld"}, {"CFThing", "CoreFoundation"}, {"leaf", "libobjc.A.dylib"}}),
       HangOrigin::System, "leaf", std::nullopt},
      {"an idle marker under a callout is no idle hang",
       path({{"_dispatch_call_block_and_release", "libdispatch.dylib"}, {"__CFRunLoopServiceMachPort", "CoreFoundation"}}),
       HangOrigin::System, "__CFRunLoopServiceMachPort", std::nullopt},
      {"everything below in the kernel",
       path({{"zorvi_desktop_app_lib::a", "zorvi-desktop-app"}, {"write", "libsystem_kernel.dylib"},
             {"syscall", "libsystem_kernel.dylib"}}),
       HangOrigin::App, "zorvi_desktop_app_lib::a", std::nullopt},
      {"condition variable below",
       path({{"zorvi_desktop_app_lib::a", "zorvi-desktop-app"}, {"CoreThing", "CoreAudio"},
             {"__psynch_cvwait", "libsystem_kernel.dylib"}}),
       HangOrigin::App, "zorvi_desktop_app_lib::a", "a lock"},
      {"a lock above the culprit does not count",
       path({{"parking_lot::Mutex::lock", "zorvi-desktop-app"}, {"zorvi_desktop_app_lib::a", "zorvi-desktop-app"}}),
       HangOrigin::App, "zorvi_desktop_app_lib::a", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as the checks below are the same for all rows.
    SCOPED_TRACE(c.name);
    auto sample = choose_culprit(c.path);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->origin, c.origin);
    EXPECT_EQ(sample->culprit, c.culprit);
    EXPECT_EQ(sample->waiting_on, c.waiting_on);
  }
  // An empty path has no frame to blame, so there is no result at all instead of one with empty
  // names.
  EXPECT_FALSE(choose_culprit({}));
}

TEST(HangSampleParser, OriginTexts) {
  // The hang report tests expect the same words in the hang.origin tag and in the fingerprint, so
  // a changed text would also change how reports are grouped.
  EXPECT_EQ(hang_origin_text(HangOrigin::App), "app");
  EXPECT_EQ(hang_origin_text(HangOrigin::System), "system");
  EXPECT_EQ(hang_origin_text(HangOrigin::Idle), "idle");
}

}  // namespace
}  // namespace zorvi::diag
