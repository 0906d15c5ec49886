#pragma once
// The checks every spill command runs before its store step, and the store step itself, in the
// order the front end relies on to tell one refusal from another.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "frontdata/inactive_store.h"
#include "platform/command.h"

namespace zorvi::frontdata {

inline constexpr std::string_view kSpillMainWindowOnly = "Inactive storage is main-window only";
inline constexpr std::string_view kSpillMissingHeader = "Missing inactive header";
inline constexpr std::string_view kSpillInvalidOffset = "Invalid inactive offset";
inline constexpr std::string_view kSpillInvalidChunk = "Invalid inactive chunk";
inline constexpr std::string_view kSpillLockFailed = "Inactive storage lock failed";
inline constexpr std::string_view kSpillSessionEnded = "Inactive data session ended";
inline constexpr std::string_view kSpillOwnershipUnsupported =
    "Durable inactive storage ownership is unsupported on this platform";
inline constexpr std::string_view kSpillQuotaExceeded = "Inactive process storage quota exceeded";

inline constexpr std::string_view kSessionHeader = "x-zorvi-cache-session";
inline constexpr std::string_view kRecordHeader = "x-zorvi-cache-record";
inline constexpr std::string_view kOffsetHeader = "x-zorvi-cache-offset";

// What one process may spill in all; exactly this much is still within it.
inline constexpr std::uint64_t kSpillProcessQuota = 2'147'483'648ull;
inline constexpr std::size_t kSpillMaxChunk = 1'048'576;

std::expected<void, std::string> require_main_window(std::string_view window_label);

// The value of the header's first occurrence, when it is there and every byte is TAB or printable
// ASCII (an empty value is fine).
std::expected<std::string, std::string> required_ascii_header(const platform::Headers& headers, std::string_view name);

// An unsigned 64-bit decimal: one optional leading "+", then digits only.
std::expected<std::uint64_t, std::string> parse_inactive_offset(std::string_view text);

struct AppendRequest {
  std::string session;
  std::string record;
  std::uint64_t offset = 0;
  const platform::Bytes* chunk = nullptr;  // the request's own body
};

// The append call's headers, offset and raw body, checked in that order.
std::expected<AppendRequest, std::string> check_append_request(const platform::CommandRequest& request);

// The store step, under the store lock (the caller runs it on the blocking pool): refused when
// the lock is broken or the main page's generation moved on from `observed`, before or after
// `answer` gives the command's own sentence.
std::string spill_store_step(InactiveStore& store, std::uint64_t observed, const std::function<std::string_view()>& answer);

// The sentence memory_spill_begin gives once the common checks pass.
std::string_view begin_answer(std::uint64_t bytes);

}  // namespace zorvi::frontdata
