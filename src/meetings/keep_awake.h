#pragma once
// Power requests that keep the system awake while a recording runs or is being saved.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meetings/diagnostic_lines.h"
#include "platform/power.h"

namespace zorvi::meetings {

inline constexpr std::string_view kRecordingReason = "Zorvi is recording a meeting";
inline constexpr std::string_view kSavingReason = "Zorvi is saving a meeting recording";
inline constexpr std::string_view kRecordingTag = "recording";
inline constexpr std::string_view kSavingTag = "save";
inline constexpr std::string_view kCreateFailedLine = "[power] PowerCreateRequest failed";
inline constexpr std::string_view kSetFailedLine = "[power] PowerSetRequest failed";
inline constexpr std::string_view kClearFailedLine = "[power] PowerClearRequest failed";
inline constexpr std::string_view kNoSleepHoldLine =
    "[power] couldn't create the {} sleep hold; the system may sleep while it matters";

// A set power request with one owner; releasing it (or destroying it) clears and closes it.
class KeepAwakeRequest {
 public:
  KeepAwakeRequest(std::shared_ptr<platform::PowerApi> api, platform::PowerRequestId id, LineSink log);
  KeepAwakeRequest(KeepAwakeRequest&& other) noexcept;
  KeepAwakeRequest& operator=(KeepAwakeRequest&& other) noexcept;
  KeepAwakeRequest(const KeepAwakeRequest&) = delete;
  KeepAwakeRequest& operator=(const KeepAwakeRequest&) = delete;
  ~KeepAwakeRequest() { release(); }

  void release();  // clear_keep_awake_request

 private:
  std::shared_ptr<platform::PowerApi> api_;
  platform::PowerRequestId id_ = 0;
  LineSink log_;
};

// Nothing when the system refused (after its diagnostic line).
std::optional<KeepAwakeRequest> create_keep_awake_request(const std::shared_ptr<platform::PowerApi>& api,
                                                          std::string_view reason, const LineSink& log);

}  // namespace zorvi::meetings
