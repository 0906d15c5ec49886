/*
 * Carries one scheduled task from waiting in the queue to a stored result. A run takes a permit,
 * fetches the owner's token, sends the prompt through one or more attempts, then turns the last
 * attempt's result into both an outcome for the caller and a change to the task in the store. The
 * change is applied inside the store's own locked update, and the events go out after it, built
 * from the copy it left behind. Apart from that, runs in progress are counted per task id under
 * one mutex, with a condition variable for waiters.
 */
#include "scheduler/task_runner.h"

#include <chrono>
#include <limits>
#include <variant>

#include "base/utf8.h"
#include "platform/events.h"
#include "scheduler/instant.h"

namespace zorvi::scheduler {

namespace {

constexpr int kMaxAttempts = 3;
// Counts permanent failures since the last success; runs that end in another kind of failure
// neither add to the count nor reset it.
constexpr std::uint32_t kDisableAfterFailures = 5;
constexpr std::chrono::seconds kRetrySpacing{30};

using AttemptResult = std::variant<RunStreamResult, RunFailure>;

// Borrows all its arguments across suspensions, so the caller must keep the runner, the task and
// the token's text alive until the result is in.
base::Awaitable<AttemptResult> attempt(const TaskRunner& runner, const ScheduledTask& task, std::string_view id_token) {
  auto request = build_run_request(task, runner.options().api_base.pick(task.dev_mode), id_token,
                                   task.schedule.as_once() ? runner.options().system_zone() : std::nullopt);
  std::string body;
  bool too_long = false;
  int status = 0;
  // Status stays 0 until a head arrives, which is how the code below tells that no answer began.
  base::HttpClient::HeadCallback on_head = [&status](const base::HttpResponseHead& head) {
    status = head.status;
    return true;
  };
  base::HttpClient::ChunkCallback on_chunk = [&body, &too_long](std::string_view chunk) {
    // Checked before appending, so the body never grows past the limit: a chunk that would cross
    // it is dropped whole.
    if (body.size() + chunk.size() > kMaxAnswerBytes) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto op = runner.http().async_send_streamed(std::move(request), std::move(on_chunk), std::move(on_head));
  auto sent = co_await std::move(op);
  const bool success = status >= 200 && status <= 299;
  if (!sent) {
    // A failed status whose body broke off is told with no body at all: a part of it could read
    // as something the server never said. One stopped at our own size limit is whole enough for
    // the first characters the message keeps.
    if (!success && sent.error().head_received && status != 0) {
      co_return classify_http_failure(static_cast<std::uint16_t>(status), too_long ? base::utf8_lossy(body) : "");
    }
    // Reached without a usable status or when a 2xx answer broke off; what came of the answer is
    // dropped and the run may be tried again.
    co_return RunFailure{RunFailure::Kind::Retryable, sent.error().message};
  }
  if (!success) co_return classify_http_failure(static_cast<std::uint16_t>(status), base::utf8_lossy(body));
  if (too_long) co_return RunStreamResult{.text = {}, .error = std::string(kAnswerTooLong)};
  co_return parse_run_stream(base::utf8_lossy(body));
}

void emit_quietly(const platform::AppHandle& app, std::string_view name, const platform::OrderedJson& payload) {
  if (app) (void)platform::emit_event(*app, name, payload);
}

// Keys in ascending byte order.
platform::OrderedJson completed_payload(const ScheduledTask& task, const LastRun& run, const std::string& summary) {
  platform::OrderedJson out = platform::OrderedJson::object();
  out["agentId"] = task.agent_id;
  out["needsApproval"] = run.needs_approval;
  out["needsClarification"] = run.needs_clarification;
  out["orgId"] = task.org_id;
  out["status"] = run.status;
  out["summary"] = summary;
  out["taskId"] = task.id;
  out["title"] = task.title;
  out["userId"] = task.user_id;
  return out;
}

// Stops at the maximum: wrapping to 0 would make a long streak look like none.
void bump(std::uint32_t& counter) {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

}  // namespace

bool RunningTasks::try_mark_running(const std::string& id, bool exclusive) {
  std::lock_guard lock(mutex_);
  // May create an entry at 0, but a refusal needs a count above 0, so no empty entry is left
  // behind.
  auto& count = counts_[id];
  if (exclusive && count > 0) return false;
  ++count;
  // Waiters for different ids share this condition variable, so waking just one could wake the
  // wrong one.
  changed_.notify_all();
  return true;
}

void RunningTasks::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(id);
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
  changed_.notify_all();
}

std::uint64_t RunningTasks::count(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return count_locked(id);
}

// Tests for equality, not for a minimum: a count going 0, 1, 0 before the waiter gets the mutex
// back is missed by a wait for 1.
bool RunningTasks::wait_for_count(const std::string& id, std::uint64_t count,
                                  std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&] { return count_locked(id) == count; });
}

// The caller holds the mutex. The wait's predicate needs this form, as count() would lock the same
// mutex twice.
std::uint64_t RunningTasks::count_locked(const std::string& id) const {
  auto it = counts_.find(id);
  return it == counts_.end() ? 0 : it->second;
}

base::Awaitable<std::expected<SessionToken, std::string>> TaskRunner::token() const {
  if (!options_.token) co_return std::unexpected(std::string("no token source"));
  auto op = options_.token();
  co_return co_await std::move(op);
}

base::Awaitable<std::expected<SessionToken, std::string>> TaskRunner::refreshed_token(std::string refused) const {
  if (!options_.refresh) co_return std::unexpected(std::string("no token refresh"));
  auto op = options_.refresh(std::move(refused));
  co_return co_await std::move(op);
}

base::Awaitable<RunOutcome> run_scheduled_task(std::shared_ptr<TaskRunner> runner, ScheduledTask task) {
  auto acquire = runner->permits().async_acquire();
  // Stays in scope to the end, retry waits included, so a run sleeping 60 s still takes up one of
  // the places.
  base::AsyncSemaphore::Permit permit = co_await std::move(acquire);

  AttemptResult result;
  int attempts = 0;
  bool refreshed = false;
  std::optional<std::string> refused;  // a token the server refused, replaced before the next attempt
  for (;;) {
    std::expected<SessionToken, std::string> token;
    if (refused) {
      auto fetch = runner->refreshed_token(std::move(*refused));
      token = co_await std::move(fetch);
      refused.reset();
    } else {
      auto fetch = runner->token();
      token = co_await std::move(fetch);
    }
    // The token must be the task's own account: a run never goes out under another one.
    if (!token || token->uid != task.user_id) {
      // Replaces any earlier failure: a run that failed for a passing reason and finds the user
      // signed out after the wait ends as unauthorized.
      result = RunFailure{RunFailure::Kind::Unauthorized, std::string(kSignedOutRun)};
      break;
    }
    auto op = attempt(*runner, task, token->id_token);
    result = co_await std::move(op);
    ++attempts;
    const auto* failure = std::get_if<RunFailure>(&result);
    if (failure == nullptr || attempts >= kMaxAttempts) break;
    // The refused attempt still counts. Refused, then a transient failure: attempts is 2, so the
    // third and last goes out after 60 s. A second refusal falls through to the break below.
    if (failure->kind == RunFailure::Kind::Unauthorized && !refreshed) {
      refreshed = true;
      refused = std::move(token->id_token);
      continue;
    }
    if (failure->kind != RunFailure::Kind::Retryable) break;
    // 30 s before the second attempt, 60 s before the third, whatever the attempts before were.
    auto wait = base::sleep_for(kRetrySpacing * attempts, runner->clock());
    co_await std::move(wait);
  }

  const Instant finished = Instant::from_system(runner->clock().now());
  const std::string at = format_timestamp(finished);
  RunOutcome outcome;
  std::optional<LastRun> recorded;
  std::string event_summary;
  bool unauthorized = false;

  if (const auto* failure = std::get_if<RunFailure>(&result)) {
    unauthorized = failure->kind == RunFailure::Kind::Unauthorized;
    outcome.status = "error";
    outcome.error = failure->message;
  } else {
    const auto& answer = std::get<RunStreamResult>(result);
    // An error after some text still counts as a success with that text. Without text it is an
    // error, but not a RunFailure, so it never moves the task towards being disabled.
    if (answer.error && answer.text.empty()) {
      outcome.status = "error";
      outcome.error = *answer.error;
    } else {
      outcome.status = "success";
      outcome.summary = std::string(base::utf8_truncate_scalars(answer.text, kSummaryScalars));
      outcome.needs_clarification = needs_clarification(answer.text, answer.did_work);
      outcome.needs_approval = answer.needs_approval;
    }
  }

  // Read back and changed in one hold of the store, so an edit made during the run survives and
  // a task deleted meanwhile is not brought back.
  std::optional<ScheduledTask> stored;
  // Runs inside update_task with both store locks held, so it must not call the store. If the id
  // is gone it isn't called, and `stored` and `recorded` stay empty.
  auto change = [&](ScheduledTask& current) {
    LastRun run;
    run.at = at;
    // A signed-out run leaves the run count and both streaks as they were.
    if (unauthorized) {
      run.status = "skipped";
      run.error = std::string(kSignedOutRun);
    } else {
      run.status = outcome.status;
      // The same for every run of a task: id "a1" always gives "task-a1".
      run.thread_id = "task-" + current.id;
      if (outcome.status == "success") {
        run.summary = outcome.summary;
        run.needs_clarification = outcome.needs_clarification;
        run.needs_approval = outcome.needs_approval;
        bump(current.run_count);
        current.consecutive_failures = 0;
        if (outcome.needs_clarification) {
          bump(current.consecutive_clarifications);
        } else {
          current.consecutive_clarifications = 0;
        }
        event_summary = *outcome.summary;
      } else {
        run.error = outcome.error;
        const auto* failure = std::get_if<RunFailure>(&result);
        // With four permanent failures stored, a fifth makes the count 5 and turns the task off.
        // Retries that ran out don't count.
        if (failure != nullptr && failure->kind == RunFailure::Kind::Permanent) {
          bump(current.consecutive_failures);
          if (current.consecutive_failures >= kDisableAfterFailures) current.enabled = false;
        }
        event_summary = *outcome.error;
      }
    }
    current.last_run = run;
    current.updated_at = at;
    recorded = std::move(run);
    stored = current;
  };
  (void)runner->store()->update_task(task.id, change);  // a failed save keeps the change in memory

  // For a task deleted during the run, the outcome stays "error" with the failure's own message.
  if (stored && unauthorized) {
    outcome = RunOutcome{.status = "skipped", .summary = std::nullopt, .error = std::string(kSignedOutRun)};
  }
  // A deleted task emits nothing, and a skipped run only "tasks:changed". The payload uses the
  // stored copy, so a title edited during the run is the one shown.
  if (stored) {
    auto app = runner->app();
    if (!unauthorized) emit_quietly(app, "tasks:completed", completed_payload(*stored, *recorded, event_summary));
    emit_quietly(app, "tasks:changed", nullptr);
  }
  co_return outcome;
}

}  // namespace zorvi::scheduler
