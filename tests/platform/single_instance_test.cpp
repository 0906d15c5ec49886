/*
 * Drives the single-instance handover inside one process: the first acquire becomes the primary
 * and listens on a Unix socket, and a later acquire on the same folder sends it the launch
 * arguments. An Inbox plays the primary's main thread, so a received message waits as a task until
 * run_queued is called. The opening tests check the wire format without sockets, the others the
 * folder, the socket file and the answer to garbled, oversized or slow peers. The handle of the
 * primary has to stay alive through the later acquire, since destroying it removes the socket.
 */
#include "platform/linux/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

#include "support/temp_dir.h"

namespace zorvi::platform {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// What the primary received, handed over through the poster as the main thread would see it.
struct Inbox {
  // Guards tasks alone. received is touched without the lock, which holds as long as the handler
  // runs from run_queued on the test's own thread.
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  std::vector<InstanceMessage> received;

  // The closure captures this, so the Inbox must outlive the instance that uses it; the tests
  // declare it before the instance for that reason. Returning true reports the task as taken, and
  // without that the sending side gets an error.
  SingleInstance::Poster poster() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
      return true;
    };
  }
  SingleInstance::Handler handler() {
    return [this](InstanceMessage m) { received.push_back(std::move(m)); };
  }
  void run_queued() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      // Swapping under the lock and running the tasks after its release lets a task post again.
      // Otherwise the poster would lock the same non-recursive mutex twice on one thread. Tasks
      // posted meanwhile wait for the next call.
      now.swap(tasks);
    }
    for (auto& t : now) t();
  }
};

// Both sides of a handover must be given the same folder and identifier, because the socket is the
// identifier plus ".sock" inside that folder.
SingleInstance::Options options_in(const fs::path& folder) {
  return {.identifier = "com.kandro.desktop", .folder = folder, .handover_timeout_ms = 2000};
}

TEST(InstanceMessageTest, RoundTripsArbitraryBytes) {
  // The cases reach from an empty message to bytes that are not valid UTF-8, an embedded NUL and
  // an empty last argument. The explicit length 4 keeps the NUL and the x after it, where a plain
  // C string would end after two bytes.
  InstanceMessage cases[] = {
      {{}, ""},
      {{"/usr/bin/zorvi-desktop"}, "/"},
      {{"/usr/bin/zorvi-desktop", "zorvi://auth?token=t", std::string("\xff\xfe\0x", 4), ""}, "/home/u/\xc3"},
  };
  for (const auto& message : cases) {
    std::string wire = encode_instance_message(message);
    ASSERT_GE(wire.size(), 4u);
    // The first four bytes are the frame's length header, which the decoder does not take. The
    // size check above also keeps substr from throwing on a shorter text.
    auto decoded = decode_instance_message(std::string_view(wire).substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, message);
  }
}

TEST(InstanceMessageTest, RefusesTruncatedOrTrailingBytes) {
  std::string body = encode_instance_message({{"a", "bc"}, "/"}).substr(4);
  // Tries each proper prefix, from no bytes to one byte short of the whole body, so the cut falls
  // inside fields as well as between them.
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    EXPECT_FALSE(decode_instance_message(std::string_view(body).substr(0, cut))) << cut;
  }
  EXPECT_FALSE(decode_instance_message(body + "x"));
  // A count far beyond the bytes present.
  EXPECT_FALSE(decode_instance_message(std::string("\xff\xff\xff\xff", 4)));
}

TEST(SingleInstanceTest, SecondAcquireHandsItsArgumentsToTheFirst) {
  TempDir dir;
  Inbox inbox;
  fs::path folder = dir.path() / "instance";
  // The folder does not exist yet, so this acquire has to create it as well as become the primary.
  auto first = SingleInstance::acquire(options_in(folder), {{"/bin/zorvi"}, "/"}, inbox.handler(), inbox.poster());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->primary());
  struct stat st {};
  // lstat examines the entry itself, so a symbolic link in the folder's place would not pass with
  // the mode of its target.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  InstanceMessage second_args{{"/bin/zorvi", "zorvi://app/notes"}, "/work"};
  // Returns once the primary has answered. This thread is busy inside the call, so the primary has
  // to accept and queue the message from another thread.
  auto second = SingleInstance::acquire(options_in(folder), second_args, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary());

  // Acknowledged only once the message is queued for the main thread; it runs there, not before.
  EXPECT_TRUE(inbox.received.empty());
  inbox.run_queued();
  ASSERT_EQ(inbox.received.size(), 1u);
  EXPECT_EQ(inbox.received[0], second_args);
}

TEST(SingleInstanceTest, ReplacesAStaleSocketAndRemovesItsOwnOnExit) {
  TempDir dir;
  fs::path folder = dir.path() / "instance";
  // Made by hand because the stale socket has to be in place before acquire runs. The mode must be
  // private, or acquire would refuse the folder.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  fs::path sock = folder / "com.kandro.desktop.sock";
  {
    // A socket file left by a crashed instance: bound, never listening, closed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    // bind creates the file, and closing the descriptor does not unlink it, so the path outlives
    // its socket.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Without this check the test could pass with nothing there to replace.
  ASSERT_TRUE(fs::exists(sock));
  {
    // The inner scope ends the primary's life before the last check, as the socket file has to
    // vanish with it.
    Inbox inbox;
    auto first = SingleInstance::acquire(options_in(folder), {{"/bin/zorvi"}, "/"}, inbox.handler(), inbox.poster());
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->primary());
    EXPECT_EQ(first->socket_path(), sock);
  }
  EXPECT_FALSE(fs::exists(sock));
}

TEST(SingleInstanceTest, RefusesAFolderOthersCanReachOrALink) {
  TempDir dir;
  fs::path open_folder = dir.path() / "open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
  // mkdir filters its mode through the umask, while chmod sets exactly 0755, so the folder is
  // certain to be open to others.
  ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
  auto open = SingleInstance::acquire(options_in(open_folder), {{"/bin/zorvi"}, "/"}, nullptr);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message.find("not private"), std::string::npos) << open.error();

  fs::path real = dir.path() / "real";
  // The target is private by itself, which leaves the link as the reason for the refusal below.
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  fs::path link = dir.path() / "link";
  fs::create_directory_symlink(real, link);
  auto linked = SingleInstance::acquire(options_in(link), {{"/bin/zorvi"}, "/"}, nullptr);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find("not private"), std::string::npos) << linked.error();
}

TEST(SingleInstanceTest, AGarbledConnectionIsDroppedAndTheNextHandoverStillWorks) {
  TempDir dir;
  Inbox inbox;
  fs::path folder = dir.path() / "instance";
  auto first = SingleInstance::acquire(options_in(folder), {{"/bin/zorvi"}, "/"}, inbox.handler(), inbox.poster());
  ASSERT_TRUE(first) << first.error();
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, first->socket_path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Claims a body larger than any message may be.
    const char bad[] = {'\x7f', '\xff', '\xff', '\xff'};
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ASSERT_EQ(::send(fd, bad, sizeof bad, MSG_NOSIGNAL), 4);
    char ack = 0;
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0);  // closed without an acknowledgement
    ::close(fd);
  }
  auto second = SingleInstance::acquire(options_in(folder), {{"/bin/zorvi", "x"}, "/"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary());
  inbox.run_queued();
  // One message, not two: the garbled connection must have queued nothing.
  ASSERT_EQ(inbox.received.size(), 1u);
  EXPECT_EQ(inbox.received[0].args.back(), "x");
}

TEST(SingleInstanceTest, AHandoverNobodyAcceptsFails) {
  TempDir dir;
  fs::path folder = dir.path() / "instance";
  auto first = SingleInstance::acquire(options_in(folder), {{"/bin/zorvi"}, "/"}, [](InstanceMessage) {},
                                       [](std::function<void()>) { return false; });  // loop has ended
  ASSERT_TRUE(first) << first.error();
  auto second = SingleInstance::acquire(options_in(folder), {{"/bin/zorvi"}, "/"}, nullptr);
  EXPECT_FALSE(second);
}

// Arguments up to the cap arrive whole; beyond it the second launch is told, and knows an
// instance is running.
TEST(SingleInstanceTest, LargeArgumentListsArriveWholeOrAreRefusedOutright) {
  TempDir dir;
  Inbox inbox;
  fs::path folder = dir.path() / "instance";
  auto first = SingleInstance::acquire(options_in(folder), {{"/bin/zorvi"}, "/"}, inbox.handler(), inbox.poster());
  ASSERT_TRUE(first) << first.error();
  // A link is a little over 120 KiB. Eight of them make about 960 KiB and pass, ten make about
  // 1200 KiB and are refused, so the cap lies between.
  std::string link = "zorvi://app/" + std::string(120 * 1024, 'a');
  struct Case {
    std::size_t links;
    bool handed_over;
  };
  for (const Case c : {Case{8, true}, Case{10, false}}) {
    SCOPED_TRACE(c.links);
    InstanceMessage ours{{"/bin/zorvi"}, "/"};
    for (std::size_t i = 0; i < c.links; ++i) ours.args.push_back(link);
    auto second = SingleInstance::acquire(options_in(folder), ours, nullptr);
    EXPECT_EQ(second.has_value(), c.handed_over);
    if (!second) {
      EXPECT_TRUE(second.error().instance_running);
      EXPECT_NE(second.error().message.find("too long"), std::string::npos) << second.error();
    }
  }
  inbox.run_queued();
  // Two launches but one message, so the refused list left no part behind. Its nine arguments are
  // the program path and eight links.
  ASSERT_EQ(inbox.received.size(), 1u);
  EXPECT_EQ(inbox.received[0].args.size(), 9u);
  EXPECT_EQ(inbox.received[0].args.back(), link);
}

// A peer that sends a byte now and then cannot hold the listener past one deadline.
TEST(SingleInstanceTest, ATricklingPeerIsCutOffAndTheNextHandoverGoesThrough) {
  TempDir dir;
  Inbox inbox;
  fs::path folder = dir.path() / "instance";
  auto first = SingleInstance::acquire(options_in(folder), {{"/bin/zorvi"}, "/"}, inbox.handler(), inbox.poster());
  ASSERT_TRUE(first) << first.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, first->socket_path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // The header and the 15 characters of text take at least 19 bytes. At one byte per half second
    // that lasts 9 seconds or more, longer than the second launch waits, so a listener that
    // restarted its timer at each byte would fail the test.
    std::string message = encode_instance_message({{"/bin/zorvi", "slow"}, "/"});
    for (std::size_t i = 0; i < message.size() && !stop; ++i) {
      if (::send(fd, &message[i], 1, MSG_NOSIGNAL) != 1) break;
      for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto options = options_in(folder);
  // This launch has to wait until the primary drops the trickling peer, hence six seconds instead
  // of the helper's two.
  options.handover_timeout_ms = 6000;
  auto second = SingleInstance::acquire(options, {{"/bin/zorvi", "quick"}, "/"}, nullptr);
  // Stopping and joining come before the ASSERT, which returns on failure: destroying a thread
  // that is still joinable ends the process. The descriptor is closed after the join, so the
  // thread cannot send on a closed one.
  stop = true;
  trickle.join();
  ::close(fd);
  ASSERT_TRUE(second) << second.error();
  inbox.run_queued();
  ASSERT_EQ(inbox.received.size(), 1u);
  EXPECT_EQ(inbox.received[0].args.back(), "quick");
}

TEST(SingleInstanceTest, DefaultFolderPrefersTheRuntimeFolder) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string saved_text = saved ? saved : "";
  TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(SingleInstance::default_folder("com.kandro.desktop"), dir.path() / "com.kandro.desktop");
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  // A relative path counts as unset. The fallback carries the effective user id, which keeps the
  // folders of two users apart under /tmp.
  EXPECT_EQ(SingleInstance::default_folder("com.kandro.desktop"),
            fs::path("/tmp") / ("com.kandro.desktop-" + std::to_string(::geteuid())));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(SingleInstance::default_folder("com.kandro.desktop"),
            fs::path("/tmp") / ("com.kandro.desktop-" + std::to_string(::geteuid())));
  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved_text.c_str(), 1);
}

}  // namespace
}  // namespace zorvi::platform
