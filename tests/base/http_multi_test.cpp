#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "base/async.h"
#include "base/http.h"
#include "base/http_multi.h"
#include "support/stalled_listener.h"

namespace zorvi::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http_detail::CurlMulti;

// Watches the multi handle's sockets from inside its strand. When libcurl announces the removal
// of a socket it has already closed, the number is handed at once to a pipe of our own that the
// same reactor watches: whatever the multi handle then does with that number lands on the pipe.
class SocketWatcher {
 public:
  SocketWatcher() : state_(std::make_shared<State>()) {
    CurlMulti::global().set_socket_hook([state = state_](curl_socket_t s, int what) { state->on_socket(s, what); });
  }
  ~SocketWatcher() { CurlMulti::global().set_socket_hook(nullptr); }
  SocketWatcher(const SocketWatcher&) = delete;
  SocketWatcher& operator=(const SocketWatcher&) = delete;

  std::future<void> connecting() { return state_->connecting.get_future(); }

  // Whether a removal came for a socket already closed, and the pipe took its number.
  bool took_a_closed_number() {
    std::lock_guard lock(state_->mu);
    return state_->bystander != nullptr;
  }

  // Makes the pipe readable and says whether the reactor still tells the pipe's watcher so.
  bool bystander_still_watched() {
    std::future<boost::system::error_code> readable = state_->readable->get_future();
    {
      std::lock_guard lock(state_->mu);
      if (::write(state_->write_end, "x", 1) != 1) return false;
    }
    // The bound only keeps a broken test from hanging.
    if (readable.wait_for(10s) != std::future_status::ready) return false;
    return !readable.get();
  }

 private:
  struct State {
    ~State() {
      if (write_end >= 0) ::close(write_end);
    }

    void on_socket(curl_socket_t s, int what) {
      std::lock_guard lock(mu);
      if (what == CURL_POLL_OUT && !connecting_seen) {
        connecting_seen = true;
        connecting.set_value();
      }
      if (what != CURL_POLL_REMOVE || bystander || ::fcntl(s, F_GETFD) != -1 || errno != EBADF) return;
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return;
      // A new file gets the lowest free number, s itself unless a lower one is free too or another
      // thread took s first.
      int taken = ends[0];
      if (taken != s) {
        taken = ::fcntl(ends[0], F_DUPFD_CLOEXEC, s);
        ::close(ends[0]);
      }
      if (taken != s) {
        if (taken >= 0) ::close(taken);
        ::close(ends[1]);
        return;
      }
      write_end = ends[1];
      bystander = std::make_unique<asio::posix::stream_descriptor>(Runtime::global().io_context(), taken);
      bystander->async_wait(asio::posix::stream_descriptor::wait_read,
                            [readable = readable](const boost::system::error_code& ec) { readable->set_value(ec); });
    }

    std::mutex mu;
    std::promise<void> connecting;
    bool connecting_seen = false;
    std::unique_ptr<asio::posix::stream_descriptor> bystander;
    std::shared_ptr<std::promise<boost::system::error_code>> readable = std::make_shared<std::promise<boost::system::error_code>>();
    int write_end = -1;
  };

  std::shared_ptr<State> state_;
};

struct ConnectCase {
  const char* name;
  bool cancel;                                      // dropped by its caller while connecting
  std::optional<std::chrono::milliseconds> timeout;  // or ends by its own time limit
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class HttpMultiSocketTest : public testing::TestWithParam<ConnectCase> {};

// libcurl 7.88 closes a socket that never connected before it announces the socket's removal.
// The multi handle's removal must then leave alone whatever file has the number by now.
TEST_P(HttpMultiSocketTest, AClosedSocketsNumberIsLeftToItsNextOwner) {
  const ConnectCase& c = GetParam();
  testsupport::StalledListener stalled;
  SocketWatcher watcher;
  auto connecting = watcher.connecting();

  HttpRequest request = HttpRequest::get(stalled.base_url() + "/");
  request.timeout = c.timeout;
  auto strand = asio::make_strand(Runtime::global().io_context());
  asio::cancellation_signal cancel;
  auto awaited = asio::co_spawn(strand, HttpClient().async_send(std::move(request)),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
  if (c.cancel) asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });

  ASSERT_EQ(awaited.wait_for(30s), std::future_status::ready);
  if (c.cancel) {
    EXPECT_THROW(awaited.get(), boost::system::system_error);
  } else {
    auto r = awaited.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().message;
  }

  if (!watcher.took_a_closed_number()) GTEST_SKIP() << "libcurl announced the removal before closing the socket";
  EXPECT_TRUE(watcher.bystander_still_watched()) << "the multi handle's removal reached the file that now has the number";
}

INSTANTIATE_TEST_SUITE_P(WhileConnecting, HttpMultiSocketTest,
                         testing::Values(ConnectCase{"Dropped", true, std::nullopt}, ConnectCase{"TimedOut", false, 200ms}),
                         [](const testing::TestParamInfo<ConnectCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace zorvi::base
