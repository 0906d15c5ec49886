/*
 * Exercises the recording session as its callers use it, with the capture on its own thread, and
 * the separate sleep hold kept while a recording is saved. A start waits for the sources to open,
 * then takes a power request; stop, cancel and shutdown end the thread and release that request,
 * but differ in what becomes of the file. A start that timed out or crashed leaves a session
 * behind, which a later call has to clear away. The synthetic host, the power journal and the
 * collected log lines are shared with the state under test and show the order of its steps.
 */
#include "meetings/meeting_capture_state.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "engine_fixture.h"
#include "meetings/keep_awake_state.h"
#include "meetings/spool_writer.h"
#include "platform/headless/journal_power.h"
#include "support/temp_dir.h"
#include "wav_file.h"

namespace zorvi::meetings {
namespace {

using namespace testing;
using platform::headless::JournalPower;
namespace fs = std::filesystem;

class CaptureStateTest : public ::testing::Test {
 protected:
  CaptureStateTest() {
    host->set_device(Side::Input, fed_device("Desk Mic"));
    host->set_device(Side::Output, fed_device("Speakers"));
  }

  // A fresh set each time, so a test can alter one service and build its own state from it. The
  // callbacks refer to the fixture, so no state may outlive it.
  RecorderServices services() {
    RecorderServices s;
    s.audio = host;
    s.power = power;
    s.log = lines.sink();
    s.cache_dir = [this]() -> std::expected<fs::path, std::string> { return dir.path(); };
    s.emit_level = [](float) {};
    // Replaces the tick's wait with 2 ms, so the recorder thread gets through its ticks quickly
    // without spinning.
    s.tick_sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    return s;
  }
  // Built on first use, so that a test can still change the devices, or put a state with other
  // services into `state_`, before anything starts.
  MeetingCaptureState& state() {
    if (!state_) state_.emplace(services());
    return *state_;
  }
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> out;
    // With the error code given, a folder that doesn't exist yields an empty list and no
    // exception; several tests end without the folder ever being made.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "recordings", ec)) out.push_back(e.path());
    return out;
  }

  std::shared_ptr<SyntheticAudioHost> host = std::make_shared<SyntheticAudioHost>();
  std::shared_ptr<JournalPower> power = std::make_shared<JournalPower>();
  Lines lines;
  testsupport::TempDir dir;
  // Declared last and so destroyed first: the state goes while the temporary folder and the log
  // its services use still exist.
  std::optional<MeetingCaptureState> state_;
};

// The name holds a random UUID: the third group starts with version 4 and the fourth with 8, 9, a
// or b. The path is relative, so the tests put `dir` in front of it to reach the file.
const std::regex kSpoolName("recordings/spool-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.wav");

TEST_F(CaptureStateTest, ARecordingIsKeptWithEverySampleAndHoldsTheSystemAwake) {
  auto sources = state().start();
  ASSERT_TRUE(sources.has_value()) << sources.error();
  EXPECT_EQ(*sources, (MeetingCaptureSources{true, true}));
  auto spool = state().active_spool();
  ASSERT_TRUE(spool);
  EXPECT_TRUE(std::regex_match(*spool, kSpoolName)) << *spool;
  EXPECT_EQ(power->held(), (std::map<platform::PowerRequestId, std::string>{{1, "Zorvi is recording a meeting"}}));

  ASSERT_TRUE(feed(*host, Side::Input, std::vector<float>(48000, 0.25f)));
  ASSERT_TRUE(feed(*host, Side::Output, std::vector<float>(48000, -0.25f)));
  // Stops straight after the feed without waiting for a tick, so samples still in the buffers must
  // be written too. 48,000 samples at 16 kHz are the 3 s in the log line.
  auto stopped = state().stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, *spool);
  EXPECT_TRUE(lines.contains("[meeting_capture] stop: 48000 samples (~3s) spooled at " + *spool));
  auto wav = read_wav(dir / *spool);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->left.size(), 48000u);
  EXPECT_EQ(wav->right.back(), spool_sample(-0.25f));
  // Clearing a request and closing it are separate steps, so both the held and the open requests
  // are checked.
  EXPECT_TRUE(power->held().empty());
  EXPECT_EQ(power->open(), 0u);
  EXPECT_FALSE(state().active_spool());
  EXPECT_EQ(state().stop().error(), "No recording in progress.");
}

// A recording is a person's voice: other users can neither list the folder nor read the spool,
// whatever the umask, and a folder an earlier run made with the default mode is made private.
TEST_F(CaptureStateTest, RecordingsAreTheUsersAlone) {
  // With no umask, the modes the recorder itself asks for are the ones that show. The mask belongs
  // to the whole process, so it is put back before the first assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  fs::create_directories(dir / "recordings");
  // Stands for a folder left open to everyone, so the start must tighten the existing folder and
  // not merely create new ones privately.
  fs::permissions(dir / "recordings", fs::perms::all);
  auto started = state().start();
  ::umask(old_mask);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(fs::status(dir / "recordings").permissions(), fs::perms::owner_all);
  ASSERT_TRUE(feed(*host, Side::Input, std::vector<float>(16000, 0.25f)));
  auto stopped = state().stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(fs::status(dir / *stopped).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A live session refuses a second start and keeps its name and its file; only a session whose
// start timed out may be replaced.
TEST_F(CaptureStateTest, ASecondStartLeavesTheFirstRecordingAlone) {
  ASSERT_TRUE(state().start().has_value());
  auto first = state().active_spool();
  auto again = state().start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "A recording is already in progress.");
  EXPECT_EQ(state().active_spool(), first);
  EXPECT_EQ(recordings().size(), 1u);
  state().cancel();
}

TEST_F(CaptureStateTest, NothingToStopOrCancel) {
  EXPECT_EQ(state().stop().error(), "No recording in progress.");
  state().cancel();
  EXPECT_FALSE(state().active_spool());
  // An empty journal shows that neither call made a power request or tried to release one.
  EXPECT_TRUE(power->journal().empty());
}

// The engine counts 0 frames as success, but a stop turns that into an error and removes the file,
// which would hold nothing but a header. The sleep hold is released on this path as well.
TEST_F(CaptureStateTest, ARecordingWithoutAudioIsDeleted) {
  ASSERT_TRUE(state().start().has_value());
  auto spool = *state().active_spool();
  auto stopped = state().stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "The recording produced no audio.");
  EXPECT_TRUE(lines.contains("[meeting_capture] stop: 0 samples (~0s) spooled at " + spool));
  EXPECT_TRUE(recordings().empty());
  EXPECT_TRUE(power->held().empty());
}

TEST_F(CaptureStateTest, NoDevicesLeaveNoFileAndNoSession) {
  host->set_device(Side::Input, std::nullopt);
  host->set_device(Side::Output, std::nullopt);
  auto started = state().start();
  const std::string message = "Couldn't capture any audio \u2014 no microphone or system audio was available.";
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), message);
  EXPECT_TRUE(lines.contains("[meeting_capture] start: sources failed to open: " + message));
  EXPECT_TRUE(recordings().empty());
  EXPECT_FALSE(state().active_spool());
  // The power request is made only after the sources have opened, so a failed start has none to
  // undo.
  EXPECT_TRUE(power->journal().empty());
}

TEST_F(CaptureStateTest, FolderFailuresStartNothing) {
  auto s = services();
  s.cache_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no home")); };
  MeetingCaptureState no_cache(s);
  EXPECT_EQ(no_cache.start().error(), "Couldn't locate the recording folder: no home");

  // A regular file takes the place of the cache folder, so no folder can be made beneath it. Only
  // the start of the message is compared, because the rest is the system's own reason.
  std::ofstream(dir / "blocker") << "x";
  s.cache_dir = [this]() -> std::expected<fs::path, std::string> { return dir / "blocker"; };
  MeetingCaptureState blocked(s);
  auto started = blocked.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().rfind("Couldn't create the recording folder: ", 0), 0u) << started.error();
  // Both failures come before any device is asked for, so the host has seen no request.
  EXPECT_TRUE(host->journal().empty());
}

TEST_F(CaptureStateTest, CancelDeletesTheRecordingAndReleasesItsHold) {
  ASSERT_TRUE(state().start().has_value());
  feed(*host, Side::Input, std::vector<float>(1600, 0.5f));
  state().cancel();
  EXPECT_TRUE(recordings().empty());
  EXPECT_FALSE(state().active_spool());
  // The whole journal is compared: the request is set after it is created and cleared before it is
  // closed, with nothing left open.
  EXPECT_EQ(power->journal(), (std::vector<std::string>{"create 1 Zorvi is recording a meeting", "set 1", "clear 1",
                                                         "close 1"}));
}

TEST_F(CaptureStateTest, ARecordingGoesOnWithoutItsSleepHold) {
  // Only the next create fails. The hold is a help and not a condition, so the start succeeds and
  // the fault appears in the log alone.
  power->fail_next(JournalPower::Step::Create, "denied");
  ASSERT_TRUE(state().start().has_value());
  EXPECT_TRUE(lines.contains("[power] PowerCreateRequest failed"));
  EXPECT_TRUE(lines.contains("[power] couldn't create the recording sleep hold; the system may sleep while it matters"));
  feed(*host, Side::Input, std::vector<float>(160, 0.5f));
  EXPECT_TRUE(state().stop().has_value());
}

class ReadinessTimeoutTest : public CaptureStateTest {
 protected:
  // A host slow to answer: the start gives up waiting and leaves a stale session behind.
  void start_and_time_out() {
    // The host's devices are held back for longer than the 50 ms the start is willing to wait. The
    // stale spool is passed on through the member because gtest's `ASSERT_` macros need a function
    // that returns void.
    auto s = services();
    s.readiness_timeout = std::chrono::milliseconds(50);
    state_.emplace(s);
    host->hold_devices();
    auto started = state().start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "Couldn't start audio capture.");
    EXPECT_TRUE(lines.contains("[meeting_capture] start: timed out waiting for the audio sources"));
    stale = state().active_spool();
    ASSERT_TRUE(stale);
    EXPECT_TRUE(power->journal().empty());
    // Lets the abandoned thread go on, so that the next start or stop can see it finish.
    host->release_devices();
  }
  std::optional<std::string> stale;
};

// Unlike a live recording, a stale session doesn't block the start: it is discarded with its file,
// and the new one gets its own name.
TEST_F(ReadinessTimeoutTest, TheNextStartDiscardsTheStaleRecordingAndStartsAfresh) {
  start_and_time_out();
  auto again = state().start();
  ASSERT_TRUE(again.has_value()) << again.error();
  auto fresh = state().active_spool();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *stale);
  EXPECT_FALSE(fs::exists(dir / *stale));
  EXPECT_EQ(recordings(), (std::vector<fs::path>{dir / *fresh}));
  state().cancel();
}

TEST_F(ReadinessTimeoutTest, AStopCollectsTheStaleRecordingLikeAnyOther) {
  start_and_time_out();
  auto stopped = state().stop();
  // Its thread saw the stop flag at once, so nothing was recorded.
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "The recording produced no audio.");
  EXPECT_TRUE(lines.contains("[meeting_capture] stop: 0 samples (~0s) spooled at " + *stale));
  EXPECT_FALSE(state().active_spool());
}

// A host that throws where it should answer: the thread ends without a readiness message or a
// result.
class ThrowingHost : public platform::AudioHost {
 public:
  std::shared_ptr<platform::AudioDevice> default_input_device() override { throw std::runtime_error("boom"); }
  std::shared_ptr<platform::AudioDevice> default_output_device() override { return nullptr; }
};

// The start gives the same message as for a timeout, and the session stays, so the crash itself is
// told by the stop that collects the thread.
TEST_F(CaptureStateTest, ACrashedThreadIsReportedByTheStop) {
  auto s = services();
  s.audio = std::make_shared<ThrowingHost>();
  state_.emplace(s);
  EXPECT_EQ(state().start().error(), "Couldn't start audio capture.");
  EXPECT_EQ(state().stop().error(), "The recording thread crashed.");
}

// A disk that fills up mid-recording (here: a file-size limit): the stop reports the writer's
// error and the file stays, a valid WAV of what reached it.
TEST_F(CaptureStateTest, AFailedRecordingIsReportedAndItsFileKept) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing beyond the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
  // the write fail with error 27 and so reach the recorder as an ordinary error.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so the old value can be set again. It applies to the whole
  // process, including the recorder thread, and is restored before any assertion on the outcome.
  small.rlim_cur = 20000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  ASSERT_TRUE(state().start().has_value());
  auto spool = *state().active_spool();
  feed(*host, Side::Input, std::vector<float>(20000, 0.5f));
  feed(*host, Side::Output, std::vector<float>(20000, 0.5f));
  // Gives the thread many 2 ms ticks to run into the limit: 20,000 frames need 80,000 bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto stopped = state().stop();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  const std::string error = "Couldn't write the recording to disk: File too large (os error 27)";
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), error);
  EXPECT_TRUE(lines.contains("[meeting_capture] stop: capture thread failed: " + error));
  auto wav = read_wav(dir / spool);
  ASSERT_TRUE(wav);
  // 19,956 bytes remain after the header, which is 4989 frames. The header must have been brought
  // up to date after the failed write, or a reader would not find them.
  EXPECT_EQ(wav->left.size(), (20000u - 44u) / 4u);  // every whole frame that fitted
  EXPECT_TRUE(power->held().empty());
}

TEST_F(CaptureStateTest, ShuttingDownKeepsEverythingCaptured) {
  ASSERT_TRUE(state().start().has_value());
  auto spool = *state().active_spool();
  feed(*host, Side::Input, std::vector<float>(20000, 0.5f));
  feed(*host, Side::Output, std::vector<float>(20000, 0.5f));
  // Ends the recording as a stop does, buffers included, but reports nothing; unlike a cancel it
  // keeps the file.
  state().shut_down();
  auto wav = read_wav(dir / spool);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->left.size(), 20000u);
  EXPECT_TRUE(power->held().empty());
  EXPECT_FALSE(state().active_spool());
}

class KeepAwakeStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<JournalPower> power = std::make_shared<JournalPower>();
  Lines lines;
  // Optional so that a test can destroy the state early. It is built from `power` and `lines`,
  // which therefore come before it.
  std::optional<KeepAwakeState> state{std::in_place, power, lines.sink()};
};

TEST_F(KeepAwakeStateTest, ASecondBeginReplacesTheFirstRequest) {
  state->begin_save();
  state->begin_save();
  // The new request is set before the old one is cleared, so there is no moment in between without
  // a hold.
  EXPECT_EQ(power->journal(), (std::vector<std::string>{"create 1 Zorvi is saving a meeting recording", "set 1",
                                                         "create 2 Zorvi is saving a meeting recording", "set 2",
                                                         "clear 1", "close 1"}));
  EXPECT_EQ(power->held().size(), 1u);
  state->end_save();
  EXPECT_TRUE(power->held().empty());
  EXPECT_EQ(power->open(), 0u);
}

TEST_F(KeepAwakeStateTest, AnEndWithNothingHeldAsksNothing) {
  state->end_save();
  EXPECT_TRUE(power->journal().empty());
  EXPECT_TRUE(lines.all().empty());
}

TEST_F(KeepAwakeStateTest, AFailedCreateStillReleasesTheOldRequest) {
  state->begin_save();
  power->fail_next(JournalPower::Step::Create, "denied");
  state->begin_save();
  EXPECT_EQ(power->journal(), (std::vector<std::string>{"create 1 Zorvi is saving a meeting recording", "set 1",
                                                         "create Zorvi is saving a meeting recording failed",
                                                         "clear 1", "close 1"}));
  // The old request goes even though nothing replaces it: after a failed begin no hold is left,
  // and the log says so.
  EXPECT_FALSE(state->holds_request());
  EXPECT_EQ(lines.all(), (std::vector<std::string>{
                             "[power] PowerCreateRequest failed",
                             "[power] couldn't create the save sleep hold; the system may sleep while it matters"}));
}

TEST_F(KeepAwakeStateTest, SetAndClearFailuresAreLoggedAndTheRequestClosed) {
  // The create succeeds and the set fails, so there is a request that holds nothing. It must still
  // be closed, and the next begin must work as usual.
  power->fail_next(JournalPower::Step::Set, "refused");
  state->begin_save();
  EXPECT_FALSE(state->holds_request());
  EXPECT_EQ(power->open(), 0u);
  EXPECT_EQ(lines.all().front(), "[power] PowerSetRequest failed");

  state->begin_save();
  // A clear that fails must not keep the close from happening, or the request would stay open.
  power->fail_next(JournalPower::Step::Clear, "stuck");
  state->end_save();
  EXPECT_TRUE(lines.contains("[power] PowerClearRequest failed"));
  EXPECT_EQ(power->open(), 0u);
}

TEST_F(KeepAwakeStateTest, ARequestHeldAtShutdownIsClearedWithTheState) {
  state->begin_save();
  // Destroying the state takes the place of the missing `end_save`: clear first, then close.
  state.reset();
  auto journal = power->journal();
  EXPECT_EQ(journal.back(), "close 1");
  EXPECT_EQ(journal[journal.size() - 2], "clear 1");
}

}  // namespace
}  // namespace zorvi::meetings
