// Keep-awake on the desktop against a fake logind on a private bus, standing in for the system
// bus: a set request holds an inhibitor's file descriptor, a released one closes it.
#ifdef ZORVI_HAVE_DESKTOP
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "meetings/keep_awake_state.h"
#include "platform/desktop/logind_power.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this. It is handed to the spawned daemon, which thus
// gets the test's own environment.
extern char** environ;

namespace zorvi::meetings {
namespace {

// The "h" argument is a handle: an index into the descriptors that travel beside the message, not
// a descriptor number itself.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/><arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/><arg type="s" name="mode" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
  </interface>
</node>)";

// Serves Manager.Inhibit on its own thread and keeps the read end of each inhibitor it hands out.
class FakeLogind {
 public:
  // The read end belongs to the fake, which closes it in its destructor. Copies of a Call carry
  // the same descriptor number and must not close it.
  struct Call {
    std::string what, who, why, mode;
    int read_end;
  };

  // The connection, the object and the name are all set up synchronously, so once the constructor
  // returns a client can already reach the service. Calls that come in before the loop runs wait
  // in its context.
  explicit FakeLogind(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // GDBus delivers an object's calls to the context that was the thread's default at
    // registration. Without this push, on_call would be tied to the test thread's default context,
    // which no loop here runs.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(bus_, nullptr) << (error ? error->message : "");
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so nobody can find the name owned and
    // the object missing.
    registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", node->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can go now.
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  // The thread is joined before anything else is taken down, so on_call can't run on a
  // half-destroyed object. That also makes it possible to walk calls_ without the lock.
  ~FakeLogind() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    for (const auto& c : calls_) ::close(c.read_end);
  }

  // A copy is returned because the bus thread may append, and so move the vector's storage, as
  // soon as the lock is released.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // True while someone still holds the inhibitor handed out by call `i`.
  bool held(std::size_t i) {
    // Nothing is ever written to the pipe, so the read end becomes ready only by hanging up. A
    // poll that returns 0 at once means a write end is still open somewhere.
    pollfd p{calls()[i].read_end, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  // Every holder let go within a short while (the bus may still carry a copy for a moment).
  bool released(std::size_t i) {
    // The hang-up comes when the last copy of the write end is closed, wherever it is. The poll
    // waits up to 2 s for it and returns as soon as it arrives.
    pollfd p{calls()[i].read_end, POLLIN, 0};
    return poll(&p, 1, 2000) == 1 && (p.revents & POLLHUP);
  }

 private:
  // Runs on the fake's own thread. Each path answers the invocation exactly once, and that answer
  // also gives up the invocation's reference.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self) {
    const gchar *what, *who, *why, *mode;
    // "&s" borrows the strings from the parameters, which live only as long as the invocation, so
    // they are copied into the Call before the reply.
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (pipe(ends) != 0) return g_dbus_method_invocation_return_dbus_error(invocation, "x.Fail", "pipe");
    GUnixFDList* fds = g_unix_fd_list_new();
    // The list stores a duplicate of the descriptor, so the original is closed right after. If it
    // stayed open, the fake itself would hold the inhibitor and released() could never succeed.
    g_unix_fd_list_append(fds, ends[1], nullptr);
    ::close(ends[1]);
    {
      // The call is recorded before the reply goes out, so a client that has its answer is sure to
      // be found in calls().
      auto* fake = static_cast<FakeLogind*>(self);
      std::lock_guard lock(fake->mutex_);
      fake->calls_.push_back({what, who, why, mode, ends[0]});
    }
    // The handle 0 means the first descriptor of the list, the pipe's write end.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
  // Guards calls_, which the fake's thread fills while the test thread reads it.
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Each test gets its own bus daemon with the socket in a temporary folder, so it neither needs nor
// touches the machine's real system bus.
class LogindPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address = "unix:path=" + (dir / "bus").string();
    std::string arg = "--address=" + address;
    // The daemon prints its address once it listens: the test waits for that line.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", arg.c_str(),
                          nullptr};
    int ready[2];
    // Close-on-exec keeps the pipe's original descriptors out of the daemon, which is left with
    // only the copy made as its standard output.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    // A failed spawn is marked with -1, which skips the test below and tells TearDown that there
    // is no process to end.
    if (posix_spawnp(&daemon, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0) daemon = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (daemon < 0) {
      ::close(ready[0]);
      GTEST_SKIP() << "dbus-daemon is not installed";
    }
    std::string printed;
    char c = 0;
    pollfd wait_for{ready[0], POLLIN, 0};
    // One byte at a time stops right at the end of the line. The 30 s apply to each wait, not to
    // the whole. Our own write end is closed by now, so a daemon that dies ends the loop through a
    // read of 0 instead of using up the timeout.
    while (printed.find('\n') == std::string::npos && ::poll(&wait_for, 1, 30'000) == 1 && ::read(ready[0], &c, 1) == 1)
      printed += c;
    ::close(ready[0]);
    ASSERT_NE(printed.find('\n'), std::string::npos) << "dbus-daemon did not start: " << printed;
    // Must be set before anything connects to the system bus, since this variable is what leads
    // that connection to the private daemon.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // GoogleTest calls TearDown after a skipped or failed SetUp too. The check matters because
    // kill() with -1 would signal every process the user may signal.
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      // Waiting reaps the daemon, so it is gone before the temporary folder with its socket is
      // removed.
      waitpid(daemon, nullptr, 0);
    }
  }

  testsupport::TempDir dir;
  std::string address;
  pid_t daemon = -1;
};

TEST_F(LogindPowerTest, ASaveHoldsASleepInhibitorUntilItEnds) {
  auto power = platform::desktop::make_logind_power();
  testing::Lines lines;
  KeepAwakeState state(power, lines.sink());

  // Nobody answers for logind yet: the request cannot be set.
  state.begin_save();
  EXPECT_FALSE(state.holds_request());
  EXPECT_EQ(lines.all(), (std::vector<std::string>{
                             "[power] PowerSetRequest failed",
                             "[power] couldn't create the save sleep hold; the system may sleep while it matters"}));

  // The fake appears only now, and the same state and power objects are used again, so a failed
  // request must not keep a later one from succeeding.
  FakeLogind logind(address);
  state.begin_save();
  ASSERT_TRUE(state.holds_request());
  auto calls = logind.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "sleep");
  EXPECT_EQ(calls[0].who, "Zorvi");
  EXPECT_EQ(calls[0].why, "Zorvi is saving a meeting recording");
  EXPECT_EQ(calls[0].mode, "block");
  EXPECT_TRUE(logind.held(0));

  state.begin_save();  // the second replaces the first
  ASSERT_EQ(logind.calls().size(), 2u);
  // The replacement has its own descriptor, so the first pipe hangs up while the second stays
  // open: one hold remains, not two.
  EXPECT_TRUE(logind.released(0));
  EXPECT_TRUE(logind.held(1));
  state.end_save();
  EXPECT_TRUE(logind.released(1));
}

}  // namespace
}  // namespace zorvi::meetings
#endif
