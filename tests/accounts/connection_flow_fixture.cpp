/*
 * Plays the user's browser for a connection flow. env() gives the flow an opener that records the
 * page address and starts a thread; that thread sends the redirect request to the loopback
 * listener and stores the answer. The recorded addresses, answers and threads are shared between
 * threads and guarded by mu_. The hooks a test sets are read without that lock, so they must be in
 * place before the flow opens its page.
 */
#include "accounts/connection_flow_fixture.h"

#include <chrono>

namespace zorvi::accounts::testing {

std::optional<Redirect> redirect_from(const std::string& address, const std::string& state) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!address.starts_with(kPrefix)) return std::nullopt;
  return Redirect{static_cast<std::uint16_t>(std::stoi(address.substr(kPrefix.size()))), state};
}

void ConnectionFlowTest::SetUp() {
  AccountsTest::SetUp();
  // Built on wait_clock, the same clock env() hands to the flow, so one advance moves both.
  state = std::make_shared<AccountsState>(store, AccountFiles(folder_), wait_clock);
}

void ConnectionFlowTest::TearDown() {
  std::vector<std::thread> browsers;
  {
    // The threads are taken out under the lock but joined after it is released: play_browser()
    // needs mu_ to store its answer, and joining with the lock held would deadlock.
    std::lock_guard lock(mu_);
    browsers.swap(browsers_);
  }
  for (auto& t : browsers) t.join();
}

void ConnectionFlowTest::sign_in(const std::string& id_token) {
  state->set_cached_session(session("uid-1", "refresh-1", id_token));
}

ConnectionEnvironment ConnectionFlowTest::env() {
  return ConnectionEnvironment{
      .accounts = state.get(),
      .registry = &registry,
      .clock = &wait_clock,
      .open_page = [this](std::string url) { return open_page(std::move(url)); },
      .focus_main_window = [this] { ++focused; },
      .start_background = [this](base::Awaitable<void> task) { background.push_back(std::move(task)); },
      .random = random,
  };
}

base::Awaitable<std::expected<void, std::string>> ConnectionFlowTest::open_page(std::string url) {
  {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
  }
  // The address is already recorded here, so opened() also counts attempts that fail, though no
  // browser starts for them.
  if (open_failure) co_return std::unexpected(*open_failure);
  // The browser runs beside the flow, as a real one would.
  std::lock_guard lock(mu_);
  browsers_.emplace_back([this] { play_browser(); });
  co_return std::expected<void, std::string>{};
}

void ConnectionFlowTest::play_browser() {
  if (!browser_query || !redirect_of) return;
  std::optional<Redirect> redirect = redirect_of();
  if (!redirect) {
    ADD_FAILURE() << "the flow named no loopback redirect";
    return;
  }
  // The query must bring its own "&": state "abc" with "&id=c1" asks for "/?state=abc&id=c1".
  std::string request = "GET /?state=" + redirect->state + *browser_query +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto answer = testsupport::raw_http_exchange(redirect->port, request);
  std::lock_guard lock(mu_);
  answers_.push_back(answer ? *answer : "no answer: " + answer.error());
}

std::vector<std::string> ConnectionFlowTest::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

bool ConnectionFlowTest::wait_until_opened(std::size_t count) const {
  // 1000 rounds of 10 ms give about ten seconds of real time, whatever wait_clock says.
  for (int i = 0; i < 1000; ++i) {
    if (opened().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> ConnectionFlowTest::browser_answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

void ConnectionFlowTest::wait_for_browser() { TearDown(); }

}  // namespace zorvi::accounts::testing
