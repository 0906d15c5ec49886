// A real recording through the desktop's audio host, against a PulseAudio server the test starts
// with a null sink (what plays into it is the system audio) and a null source (a silent
// microphone).
#ifdef ZORVI_HAVE_DESKTOP
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>

#include "engine_fixture.h"
#include "meetings/meeting_capture_state.h"
#include "platform/desktop/pulse_audio_host.h"
#include "platform/headless/journal_power.h"
#include "support/temp_dir.h"
#include "wav_file.h"

// Read by spawn() at each call, so the PULSE_ variables that SetUp puts in this process's
// environment reach the daemon, pactl and pacat without being passed along.
extern char** environ;

namespace zorvi::meetings {
namespace {

namespace fs = std::filesystem;

// Looks args[0] up on PATH, starts it with its output discarded and returns at once. args must not
// be empty, and the caller has to waitpid() the returned pid; -1 means nothing was started.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so rc alone decides whether
  // pid is valid.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, so callers comparing with 0 see it as
  // a failure too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Zero crossings per second over a stretch of one channel, and its RMS.
std::pair<double, double> crossings_and_rms(const std::vector<std::int16_t>& x, std::size_t from, std::size_t n) {
  std::size_t crossings = 0;
  double sum = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    sum += static_cast<double>(x[i]) * x[i];
    // Zero counts as positive here. The i > from test keeps x[i - 1] inside the stretch, also when
    // from is 0.
    if (i > from && ((x[i - 1] < 0) != (x[i] < 0))) ++crossings;
  }
  // 16000 is the rate of the recording being measured. A sine crosses zero twice per period, so
  // 440 Hz over n = 8000 samples gives about 440 crossings, scaled to 880 per second. n must not
  // be 0.
  return {static_cast<double>(crossings) * 16000.0 / static_cast<double>(n), std::sqrt(sum / static_cast<double>(n))};
}

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run({"sh", "-c", "command -v pulseaudio && command -v pacat"}) != 0)
      GTEST_SKIP() << "pulseaudio and pacat are not installed (scripts/install-deps installs them)";
    fs::create_directories(dir / "run");
    socket = (dir / "run" / "native").string();
    // These must be set before the daemon is spawned and before the audio host is made in this
    // process, so that both sides meet at the private socket and not at the user's own sound
    // server.
    setenv("PULSE_RUNTIME_PATH", (dir / "run").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("PULSE_COOKIE", (dir / "run" / "cookie").c_str(), 1);
    // With -n the default script is not run, so just the modules named here are loaded. Staying in
    // the foreground makes this pid the server itself, which TearDown can signal and reap, and the
    // negative idle time keeps it up while no client is connected.
    daemon = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                    "--disable-shm=yes", "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                    "--load=module-null-sink sink_name=zorvi_null", "--load=module-null-source source_name=zorvi_mic"});
    ASSERT_GT(daemon, 0);
    // The socket appears some time after the spawn, so this polls up to 100 times with 50 ms
    // pauses. If the server never answers, the next assertion fails.
    for (int i = 0; i < 100 && run({"pactl", "info"}) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(run({"pactl", "set-default-sink", "zorvi_null"}), 0);
    ASSERT_EQ(run({"pactl", "set-default-source", "zorvi_mic"}), 0);
  }

  void TearDown() override {
    // GoogleTest runs TearDown after a skipped or failed SetUp as well. The check matters because
    // kill(-1, ...) would signal every process this user may signal.
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      waitpid(daemon, nullptr, 0);
    }
    unsetenv("PULSE_SERVER");
    unsetenv("PULSE_RUNTIME_PATH");
    unsetenv("PULSE_COOKIE");
  }

  testsupport::TempDir dir;
  std::string socket;
  pid_t daemon = -1;
};

TEST_F(PulseAudioTest, AToneThatPlaysIsFoundInTheSystemAudioChannel) {
  // 1.5 s of 440 Hz at half scale, 48 kHz stereo 16-bit.
  auto tone = dir / "tone.raw";
  {
    // The inner block closes the stream, which flushes it, before pacat opens the file.
    std::ofstream out(tone, std::ios::binary);
    for (int i = 0; i < 72000; ++i) {
      auto v = static_cast<std::int16_t>(16383.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
      out.write(reinterpret_cast<const char*>(&v), 2);
      out.write(reinterpret_cast<const char*>(&v), 2);
    }
  }
  testing::Lines lines;
  RecorderServices services;
  services.audio = platform::desktop::make_pulse_audio_host();
  services.power = std::make_shared<platform::headless::JournalPower>();
  services.log = lines.sink();
  services.cache_dir = [this]() -> std::expected<fs::path, std::string> { return dir.path(); };
  MeetingCaptureState state(services);

  auto sources = state.start();
  ASSERT_TRUE(sources.has_value()) << sources.error();
  EXPECT_EQ(*sources, (MeetingCaptureSources{true, true}));
  EXPECT_TRUE(lines.contains("[meeting_capture] loopback keep-alive: playing silence (i16)"));
  EXPECT_TRUE(lines.contains("[meeting_capture] sides: mic=true (Null Input) loopback=true (Null Output) keepalive=true"))
      << lines.all().back();

  ASSERT_EQ(run({"pacat", "--playback", "--raw", "--device=zorvi_null", "--format=s16le", "--rate=48000",
                 "--channels=2", tone.string()}),
            0);
  // pacat has drained the tone; the capture runs on until half a second more is on disk.
  auto active = state.active_spool();
  ASSERT_TRUE(active);
  std::error_code ec;
  auto played = fs::file_size(dir / *active, ec);
  // Half a second is 8000 frames of 4 bytes, 32000 bytes; the 8192 on top allows for one buffer of
  // the spool writer.
  ASSERT_TRUE(testing::wait_for_spool_bytes(dir / *active, (ec ? 0 : played) + 8000 * 4 + 8192));
  auto spool = state.stop();
  ASSERT_TRUE(spool.has_value()) << spool.error();

  auto wav = testing::read_wav(dir / *spool);
  ASSERT_TRUE(wav);
  ASSERT_GT(wav->right.size(), 24000u);
  // Find the loudest half second of the right channel: the tone, at its own pitch.
  double best_rms = 0, best_rate = 0;
  // Where the tone begins in the recording is unknown, so windows of 0.5 s slide by 0.1 s. A tone
  // of 1.5 s fills at least one of them completely.
  for (std::size_t from = 0; from + 8000 <= wav->right.size(); from += 1600) {
    auto [rate, rms] = crossings_and_rms(wav->right, from, 8000);
    if (rms > best_rms) best_rms = rms, best_rate = rate;
  }
  // The RMS of a sine is its peak over the square root of 2, here about 11585.
  EXPECT_NEAR(best_rms, 16383.0 / std::sqrt(2.0), 2500.0);
  EXPECT_NEAR(best_rate, 880.0, 40.0);
  auto [left_rate, left_rms] = crossings_and_rms(wav->left, 0, wav->left.size());
  EXPECT_LT(left_rms, 50.0) << left_rate;  // the null source is silent
}

}  // namespace
}  // namespace zorvi::meetings
#endif
