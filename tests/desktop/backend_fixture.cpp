/*
 * Runs one desktop application for the whole test program and lets tests drive its windows.
 * Backend::get starts a session and the application's loop on a thread of its own. A test then
 * calls open to create a window and wait for its page, run to start a script in it, and report to
 * wait for a value the script sends back through the "report" command. The application's callbacks
 * write what they see into a shared State under its mutex, and tests read copies of it. The loop
 * is ended once, after the last test.
 */
#include "backend_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <condition_variable>
#include <future>
#include <thread>

#include "assets/frontend.h"
#include "context/app_context.h"
#include "platform/builder.h"
#include "platform/desktop/desktop_app.h"

namespace zorvi::desktop_testing {

using platform::OrderedJson;

// Held through shared_ptr, as the callbacks and the loop thread each keep a copy and may outlast a
// call into Backend. The mutex guards reports, recorded and permission_answer. Only a new report
// signals changed; the other records are awaited through eventually.
struct Backend::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, OrderedJson>> reports;
  Recorded recorded;
  platform::PermissionDecision permission_answer = platform::PermissionDecision::Deny;
  std::thread loop;
  // Tells stop that the loop has returned. The thread cannot be joined for this, because it never
  // ends.
  std::promise<void> loop_ended;
};

namespace {

// Stays null until get has fully succeeded, so stop does nothing when no test started the backend.
Backend* g_backend = nullptr;

// Ends the backend's loop once all tests ran, while the process can still clean up.
class StopBackend : public ::testing::Environment {
 public:
  void TearDown() override { Backend::stop(); }
};
::testing::Environment* const g_stop = ::testing::AddGlobalTestEnvironment(new StopBackend);

// Answers the small set of commands that test pages call. For an unknown name it returns false and
// leaves the reply untouched.
bool dispatch(Backend::State& state, platform::App&, platform::CommandRequest& request) {
  {
    std::lock_guard lock(state.mutex);
    // Counted before the name is looked at, so calls of unknown commands are recorded as well.
    ++state.recorded.calls[request.name];
  }
  const std::string& name = request.name;
  if (name == "report") {
    // A body that is not JSON gives null here and is stored as a null value, so the report still
    // arrives.
    const auto* body = std::get_if<OrderedJson>(&request.body);
    {
      std::lock_guard lock(state.mutex);
      state.reports.emplace_back(request.caller.window_label, body ? *body : OrderedJson());
    }
    // Sent after the lock is released, so a waiting test can take the mutex as soon as it wakes.
    state.changed.notify_all();
    request.reply.resolve(nullptr);
  } else if (name == "echo") {
    if (request.has_raw_body()) request.reply.resolve_bytes(std::move(std::get<platform::Bytes>(request.body)));
    else request.reply.resolve(std::get<OrderedJson>(request.body));
  } else if (name == "headers") {
    OrderedJson out = OrderedJson::object();
    // If a header name occurs twice, the last value wins.
    for (const auto& h : request.headers.fields()) out[h.name] = h.value;
    request.reply.resolve(out);
  } else if (name == "caller") {
    request.reply.resolve(OrderedJson{{"window", request.caller.window_label}, {"url", request.caller.url}});
  } else if (name == "later") {
    // Answered from another thread, as the async commands answer.
    auto reply = std::make_shared<platform::ReplyHandle>(std::move(request.reply));
    // The thread owns the reply through its copy of the pointer and does not use request, which it
    // may outlive.
    std::thread([reply] { reply->resolve("later"); }).detach();
  } else if (name == "drop") {
    // The handle is destroyed at the end of this block without having been answered.
    auto dropped = std::move(request.reply);
  } else if (name == "fail") {
    request.reply.reject("it failed");
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Returns the one backend and starts it on first use; a failed start throws. No lock protects
// g_backend, so the first call must not race with another.
Backend& Backend::get() {
  if (g_backend) return *g_backend;
  auto* b = new Backend();
  b->session_ = std::make_unique<DesktopSession>(1920, 1080);
  b->session_->enter();
  b->state_ = std::make_shared<State>();
  auto state = b->state_;

  auto ctx = context::build_app_context(assets::frontend());
  if (!ctx) throw std::runtime_error(ctx.error());
  platform::AppBuilder builder;
  builder.dispatch = [state](platform::App& app, platform::CommandRequest& r) { return dispatch(*state, app, r); };
  builder.on_page_load = [state](platform::App&, const std::string& label, const platform::PageLoadEvent& e) {
    std::lock_guard lock(state->mutex);
    state->recorded.page_loads.emplace_back(label, e);
  };
  builder.on_window_event = [state](platform::App&, platform::Window& w, const platform::WindowEvent& e) {
    std::lock_guard lock(state->mutex);
    state->recorded.window_events.emplace_back(w.label(), e);
  };
  builder.on_shortcut = [state](const platform::ShortcutKey& key, platform::ShortcutState s) {
    std::lock_guard lock(state->mutex);
    state->recorded.shortcuts.emplace_back(key, s);
  };
  // Carries the running application, or the error that prevented it, from the loop thread to this
  // one.
  std::promise<platform::App*> ready;
  auto started = ready.get_future();
  // Holds ready by reference, which relies on get waiting for the future further down.
  builder.setup = [&ready](platform::App& app) -> std::expected<void, std::string> {
    // The loop ends with its last window; this one stays for the whole run.
    platform::WindowSpec anchor;
    anchor.label = "anchor";
    anchor.title = "anchor";
    anchor.visible = false;
    auto w = app.create_window(anchor);
    if (!w) return std::unexpected(w.error());
    ready.set_value(&app);
    return {};
  };

  // The lambda is mutable because builder and ctx are moved out of it again when the application
  // is made.
  state->loop = std::thread([state, builder = std::move(builder), ctx = std::move(*ctx), &ready]() mutable {
    platform::LaunchOptions options{platform::Backend::Desktop, {"zorvi-desktop-test"}};
    auto app = platform::make_desktop_app(std::move(builder), std::move(ctx), options);
    if (!app) {
      // Rethrown by started.get() in the thread that called get, so the test sees the start-up
      // error.
      ready.set_exception(std::make_exception_ptr(std::runtime_error(app.error())));
      return;
    }
    platform::run_desktop_app(*app, {});
    state->loop_ended.set_value();
    // WebKit treats this thread as the program's main thread: it must not end before the
    // process does, or WebKit's own teardown waits for a loop that no longer runs.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  state->loop.detach();
  // Blocks until setup has created the anchor window and handed over the application.
  b->app_ = started.get();
  g_backend = b;
  return *b;
}

// The order matters: end the loop, wait for it, and only then take the session away from under the
// toolkit. Call it once, since a promise gives out its future a single time.
void Backend::stop() {
  if (!g_backend) return;
  g_backend->app_->exit(0);
  if (g_backend->state_->loop_ended.get_future().wait_for(kSoon) != std::future_status::ready)
    ADD_FAILURE() << "the backend's loop did not end";
  g_backend->app_ = nullptr;
  // The toolkit's shared session-bus connection ends the process with SIGTERM when its bus goes
  // away; the bus goes away now, on purpose.
  ::signal(SIGTERM, SIG_IGN);
  g_backend->session_.reset();
}

// Returns when the page has finished loading. A timeout is recorded as a failure, but the window
// is still returned; null means it could not be created. Page loads are never cleared, so a label
// used before would satisfy the wait at once: give each window a new one.
std::shared_ptr<platform::Window> Backend::open(platform::WindowSpec window_spec) {
  // Copied now, because window_spec is moved from before the label is needed again.
  std::string label = window_spec.label;
  auto state = state_;
  // A handler supplied by the test is kept; otherwise new windows are recorded and denied.
  if (!window_spec.on_new_window)
    window_spec.on_new_window = [state](const std::string& url) {
      std::lock_guard lock(state->mutex);
      state->recorded.new_windows.push_back(url);
      return platform::NewWindowDecision::Deny;
    };
  auto window = app_->create_window(std::move(window_spec));
  if (!window) {
    ADD_FAILURE() << window.error();
    return nullptr;
  }
  (void)(*window)->with_webview([state](platform::Webview& w) {
    w.set_permission_handler([state](const platform::PermissionRequest& request) {
      std::lock_guard lock(state->mutex);
      state->recorded.permissions.push_back(request);
      return state->permission_answer;
    });
  });
  bool loaded = eventually([&](const Recorded& r) {
    for (const auto& [l, e] : r.page_loads)
      if (l == label && e.phase == platform::PageLoadPhase::Finished) return true;
    return false;
  });
  EXPECT_TRUE(loaded) << "the page of " << label << " did not load";
  return *window;
}

// Hands the script over and does not wait for its result; use report for that. The script may use
// await and __report, and an error it does not catch arrives as a report with the key uncaught.
void Backend::run(const std::string& label, const std::string& script) {
  auto window = app_->get_window(label);
  ASSERT_TRUE(window) << label;
  // The newlines around the script keep a line comment at its end from swallowing the closing
  // brackets.
  std::string wrapped = "(async () => { const __report = (v) => zorvi.invoke('report', v);\n" + script +
                        "\n})().catch((e) => zorvi.invoke('report', { uncaught: String(e) }));";
  ASSERT_TRUE(window->with_webview([wrapped](platform::Webview& w) { (void)w.eval_script(wrapped); }));
}

// Gives the earliest matching report of that window, or nullopt after the timeout. Reports are not
// removed, so the same match finds the same one again. match runs with the mutex held and must not
// call Backend methods that lock it.
std::optional<OrderedJson> Backend::report(const std::string& label, const std::function<bool(const OrderedJson&)>& match,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  std::optional<OrderedJson> found;
  state_->changed.wait_for(lock, timeout, [&] {
    for (const auto& [l, j] : state_->reports)
      if (l == label && match(j)) {
        found = j;
        return true;
      }
    return false;
  });
  return found;
}

// The condition gets a fresh copy each time and runs without the lock, so it may call other
// Backend methods.
bool Backend::eventually(const std::function<bool(const Recorded&)>& condition, std::chrono::milliseconds timeout) {
  return session_->eventually([&] { return condition(recorded()); }, timeout);
}

Backend::Recorded Backend::recorded() {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

// Applies to requests that arrive from now on, in windows already open too, because the handler
// reads the answer at each request.
void Backend::answer_permissions(platform::PermissionDecision decision) {
  std::lock_guard lock(state_->mutex);
  state_->permission_answer = decision;
}

}  // namespace zorvi::desktop_testing
