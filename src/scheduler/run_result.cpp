#include "scheduler/run_result.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/json.h"
#include "base/utf8.h"
#include "base/regex.h"
#include "scheduler/time_zones.h"

namespace zorvi::scheduler {

namespace {

constexpr std::string_view kInabilityPattern =
    "(?i)\\bi(?:'m|'ve| am| was| have)?\\s+(?:(?:still|really|unfortunately|currently|simply|just|also|therefore|"
    "however|again|actually|then)\\s+){0,2}(?:can'?t|can not|cannot|couldn'?t|could not|unable|not able|don'?t have "
    "access|do not have access)\\b|(?i)\\bi\\s+(?:wasn'?t|isn'?t|haven'?t|hadn'?t|didn'?t|won'?t)\\s+(?:\\w+\\s+){0,2}"
    "able\\b|(?i)\\bi(?:'ve|'ll| have| had| will| shall)?\\s+(?:not|never)\\s+(?:been\\s+|be\\s+)?able\\b|(?i)\\bi(?:'"
    "ve| have| had)?\\s+been\\s+unable\\b";

const base::Regex& inability_pattern() {
  static const base::Regex pattern(kInabilityPattern);  // compiled once, thread-safe
  return pattern;
}

// Only ASCII letters lower-case to the letters of "only", so an ASCII fold is the Unicode one here.
bool begins_with_only(std::string_view rest) {
  constexpr std::string_view kOnly = "only";
  std::size_t at = 0;
  for (char want : kOnly) {
    if (at >= rest.size()) return false;
    const unsigned char c = static_cast<unsigned char>(rest[at]);
    if (c < 0x80) {
      if (static_cast<char>(c | 0x20) != want) return false;
      ++at;
      continue;
    }
    return false;
  }
  return true;
}

std::optional<std::string> zone_after_zoneinfo(const std::filesystem::path& link) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(link, ec);
  if (ec) return std::nullopt;
  const std::string text = target.string();
  constexpr std::string_view kMarker = "zoneinfo/";
  const auto at = text.rfind(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string name = text.substr(at + kMarker.size());
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

platform::OrderedJson RunOutcome::to_json() const {
  platform::OrderedJson out = platform::OrderedJson::object();
  out["status"] = status;
  if (summary) out["summary"] = *summary;
  if (error) out["error"] = *error;
  out["needsClarification"] = needs_clarification;
  out["needsApproval"] = needs_approval;
  return out;
}

RunStreamResult parse_run_stream(std::string_view body) {
  RunStreamResult result;
  std::optional<std::string> override_text;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = base::trim_unicode_whitespace(body.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    base::Json value = base::Json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) continue;
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string()) continue;
    const auto& kind = type->get_ref<const std::string&>();
    auto string_member = [&](const char* key) -> const std::string* {
      auto it = value.find(key);
      return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    if (kind == "text-delta") {
      if (const auto* delta = string_member("textDelta")) result.text += *delta;
    } else if (kind == "error") {
      if (const auto* error = string_member("error"); error && !error->empty()) {
        result.error = *error;
      } else if (const auto* delta = string_member("textDelta")) {
        result.error = *delta;
      }
    } else if (kind == "postprocess-complete") {
      if (const auto* modified = string_member("modifiedResponse")) override_text = *modified;
    } else if (kind == "tool" || kind == "tool-result" || kind == "tool-input-delta" || kind == "delegation-start" ||
               kind == "delegation-complete") {
      result.did_work = true;
    } else if (kind == "device-approval" || kind == "approval-required") {
      result.did_work = true;
      result.needs_approval = true;
    }
  }
  if (override_text) result.text = std::move(*override_text);
  return result;
}

RunFailure classify_http_failure(std::uint16_t status, std::string_view body) {
  const std::string head = "HTTP " + std::to_string(status);
  const std::string detailed = head + ": " + std::string(base::utf8_truncate_scalars(body, 200));
  if (status == 401) return {RunFailure::Kind::Unauthorized, detailed};
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return {RunFailure::Kind::Retryable, head};
  return {RunFailure::Kind::Permanent, detailed};
}

bool needs_clarification(std::string_view text, bool did_work) {
  if (!did_work && text.find('?') != std::string_view::npos) return true;
  std::size_t offset = 0;
  while (offset <= text.size()) {
    auto match = inability_pattern().find(text, offset);
    if (!match) break;
    const std::string_view rest = base::trim_unicode_whitespace_start(text.substr(match->end()));
    if (!begins_with_only(rest)) return true;
    // An empty match cannot occur (every branch needs "i"), so this always moves on.
    offset = match->end() > match->begin() ? match->end() : match->end() + 1;
  }
  return false;
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> system_time_zone_name(const ZoneSources& sources) {
  if (sources.tz_variable) {
    std::string_view tz = *sources.tz_variable;
    if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
    if (is_known_time_zone(tz)) return std::string(tz);
  }
  if (auto name = zone_after_zoneinfo(sources.localtime); name && is_known_time_zone(*name)) return name;
  std::ifstream in(sources.timezone_file);
  std::string line;
  if (in && std::getline(in, line)) {
    std::string name(base::trim_unicode_whitespace(line));
    if (is_known_time_zone(name)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> system_time_zone_name() {
  ZoneSources sources;
  if (const char* tz = std::getenv("TZ")) sources.tz_variable = tz;
  return system_time_zone_name(sources);
}

base::HttpRequest build_run_request(const ScheduledTask& task, std::string_view api_base, std::string_view id_token,
                                    const std::optional<std::string>& system_zone) {
  base::Json body = base::Json::object();
  std::optional<std::string> zone;
  if (const auto* rule = task.schedule.as_rule()) {
    zone = rule->tz;
  } else {
    zone = system_zone;
  }
  if (zone) body["clientContext"] = base::Json{{"timezone", *zone}};
  body["messages"] = base::Json::array({base::Json{{"text", task.prompt}, {"type", "text"}}});
  if (task.model && !task.model->empty()) body["model"] = *task.model;
  body["orgId"] = task.org_id;
  body["threadId"] = "task-" + task.id;

  auto request = base::HttpRequest::post(std::string(api_base) + "/chat/stream/" +
                                         percent_encode_segment(task.agent_id) + "?channel=web");
  request.header("Authorization", "Bearer " + std::string(id_token));
  request.header("Content-Type", "application/json");
  request.body = body.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  return request;
}

}  // namespace zorvi::scheduler
