/*
 * Sets up the scheduler from one HTTP client, two token callbacks, a task runner and an engine
 * that runs as a detached coroutine. The wake signal and the runner are shared between that engine
 * and the handles given back to the caller. The callbacks hold the app weakly, so a token asked
 * for after the app has ended comes back as an error. A client that cannot be built ends the start
 * before the engine is launched.
 */
#include "scheduler/start_scheduler.h"

#include <chrono>
#include <exception>

#include "accounts/session_freshness.h"
#include "scheduler/scheduler_engine.h"

namespace zorvi::scheduler {

namespace {

base::Awaitable<std::expected<SessionToken, std::string>> session_token(std::weak_ptr<platform::App> weak) {
  // The locked pointer lives in the coroutine frame, so the app stays alive across the await
  // below.
  auto app = weak.lock();
  if (!app) co_return std::unexpected(std::string("the application has ended"));
  auto fetch = accounts::current_id_token_and_uid(*app);
  auto token = co_await std::move(fetch);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return SessionToken{std::move(token->id_token), std::move(token->uid)};
}

base::Awaitable<std::expected<SessionToken, std::string>> replacement_token(std::weak_ptr<platform::App> weak,
                                                                             std::string refused) {
  auto app = weak.lock();
  if (!app) co_return std::unexpected(std::string("the application has ended"));
  auto fetch = accounts::replacement_id_token_and_uid(*app, std::move(refused));
  auto token = co_await std::move(fetch);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return SessionToken{std::move(token->id_token), std::move(token->uid)};
}

// Taking the engine by value keeps it alive in this frame for as long as run() is going, since the
// starter keeps no pointer to it.
base::Awaitable<void> engine_task(std::shared_ptr<SchedulerEngine> engine) {
  auto run = engine->run();
  co_await std::move(run);
}

}  // namespace

std::expected<SchedulerHandles, std::string> start_scheduler(platform::App& app, std::shared_ptr<TaskStore> store,
                                                             const std::filesystem::path& active_user_path) {
  auto wake = std::make_shared<SchedulerWake>();
  std::optional<base::HttpClient> client;
  try {
    base::HttpClientOptions options;
    options.timeout = std::chrono::seconds(180);
    client.emplace(std::move(options));
  } catch (const std::exception&) {
    return std::unexpected(std::string(kHttpClientNotBuilt));
  }
  TaskRunnerOptions options;
  options.api_base = context::service_hosts().api_base_url;
  std::weak_ptr<platform::App> weak = app.weak_from_this();
  options.token = [weak] { return session_token(weak); };
  options.refresh = [weak](std::string refused) { return replacement_token(weak, std::move(refused)); };
  auto runner = std::make_shared<TaskRunner>(weak, std::move(store), std::move(*client), std::move(options));
  // The runner and the wake signal are copied in, not moved, because the handles below share them.
  auto engine = std::make_shared<SchedulerEngine>(runner, active_user_path, wake);
  (void)base::spawn_detached(engine_task(std::move(engine)));
  return SchedulerHandles{std::move(wake), std::move(runner)};
}

}  // namespace zorvi::scheduler
