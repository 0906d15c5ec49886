#pragma once
// What the connection flow tests share: a signed-in accounts state on a clock the test moves, a
// registry of their own, and a fake browser behind the opener that follows the flow's redirect
// address to the loopback listener, as the service's pages would send it there.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "accounts/accounts_fixture.h"
#include "accounts/connection_environment.h"
#include "support/raw_http.h"

namespace zorvi::accounts::testing {

// Where a flow told the service to send the browser back.
struct Redirect {
  std::uint16_t port = 0;
  std::string state;
};
// "http://127.0.0.1:<port>" and the state; nothing when the address is not a loopback one.
std::optional<Redirect> redirect_from(const std::string& address, const std::string& state);

class ConnectionFlowTest : public AccountsTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void sign_in(const std::string& id_token = "id-token-1");
  ConnectionEnvironment env();

  template <class T>
  std::future<T> start(base::Awaitable<T> flow) {
    return boost::asio::co_spawn(boost::asio::make_strand(base::Runtime::global().io_context()), std::move(flow),
                                 boost::asio::use_future);
  }
  template <class T>
  T finish(std::future<T>& flow) {
    EXPECT_EQ(flow.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return flow.get();
  }

  std::vector<std::string> opened() const;
  bool wait_until_opened(std::size_t count = 1) const;
  // Every answer the browser got from the listener.
  std::vector<std::string> browser_answers() const;
  void wait_for_browser();

  // Set by each test: where the flow sent the service (read from the fake's log), and what the
  // browser adds after "state=..." when it comes back; nothing: it never comes back.
  std::function<std::optional<Redirect>()> redirect_of;
  std::optional<std::string> browser_query;
  std::optional<std::string> open_failure;

  base::ManualClock wait_clock{base::ManualClock::SleepMode::Block};
  PendingConnections registry;
  int focused = 0;
  base::RandomSource random = base::secure_random_bytes;  // the state tokens' source
  std::vector<base::Awaitable<void>> background;

 private:
  base::Awaitable<std::expected<void, std::string>> open_page(std::string url);
  void play_browser();

  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::string> answers_;
  std::vector<std::thread> browsers_;
};

}  // namespace zorvi::accounts::testing
