#pragma once
// One run's pieces that do not wait: the request a task sends, the reading of the streamed
// answer, how a failed status is classed and whether an answer asks the user something.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "platform/json.h"
#include "scheduler/task_records.h"

namespace zorvi::scheduler {

inline constexpr std::string_view kSignedOutRun = "Signed out — sign in again";
inline constexpr std::string_view kRunInterrupted = "Run was interrupted";
inline constexpr std::string_view kAnswerTooLong = "The answer was too long.";
// Longer answers fail the attempt rather than fill memory.
inline constexpr std::size_t kMaxAnswerBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kSummaryScalars = 160;

struct RunStreamResult {
  std::string text;
  std::optional<std::string> error;
  bool did_work = false;
  bool needs_approval = false;
};

struct RunFailure {
  enum class Kind { Retryable, Permanent, Unauthorized };
  Kind kind = Kind::Retryable;
  std::string message;
};

struct RunOutcome {
  std::string status;  // "success", "error" or "skipped"
  std::optional<std::string> summary;
  std::optional<std::string> error;
  bool needs_clarification = false;
  bool needs_approval = false;

  bool operator==(const RunOutcome&) const = default;
  platform::OrderedJson to_json() const;  // keys in declared order, absent texts left out
};

RunStreamResult parse_run_stream(std::string_view body);
RunFailure classify_http_failure(std::uint16_t status, std::string_view body);
bool needs_clarification(std::string_view text, bool did_work);

// Every byte but A-Z, a-z, 0-9 and "-._~" as %XX.
std::string percent_encode_segment(std::string_view text);

// The IANA name of the system's zone: $TZ (a leading ":" dropped), else the zone the localtime
// link points into, else the first line of the timezone file. nullopt when none names a zone.
struct ZoneSources {
  std::optional<std::string> tz_variable;
  std::filesystem::path localtime = "/etc/localtime";
  std::filesystem::path timezone_file = "/etc/timezone";
};
std::optional<std::string> system_time_zone_name(const ZoneSources& sources);
std::optional<std::string> system_time_zone_name();

// POST {api_base}/chat/stream/{agentId}?channel=web with the compact body of sorted keys.
base::HttpRequest build_run_request(const ScheduledTask& task, std::string_view api_base, std::string_view id_token,
                                    const std::optional<std::string>& system_zone);

}  // namespace zorvi::scheduler
