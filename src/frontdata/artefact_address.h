#pragma once
// The addresses the artefact and meeting-audio commands send the bearer token to. Only the
// configured content and API hosts may receive it, and the identifiers the front end hands over
// are encoded so that they cannot change which resource is asked for.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "context/service_hosts.h"

namespace zorvi::frontdata {

inline constexpr std::string_view kDownloadAddressNotAllowed = "The download address is not allowed.";
inline constexpr std::string_view kFileIdInvalid = "The file identifier is invalid.";

// Every trailing "/" removed; a text of slashes only becomes empty.
std::string_view trim_trailing_slashes(std::string_view text);

// `cdnBase` (trailing slashes trimmed) followed by "/artefacts/{id}/download", the id as one
// percent-encoded path segment. The base must be https on one of `content_hosts`, without
// credentials, port, query or fragment (builds with test hooks also take plain http to
// 127.0.0.1). "", "." and ".." are no identifiers.
std::expected<std::string, std::string_view> artefact_download_url(
    std::string_view cdn_base, std::string_view id,
    const context::ServiceAddress& content_hosts = context::service_hosts().content_host);

// The API base (trailing slashes trimmed) under the meeting-audio allow-list, followed by
// "/meetings/{meetingId}/audio/{segment}?ext={ext}", `ext` percent-encoded.
std::expected<std::string, std::string_view> meeting_audio_resolve_url(
    std::string_view api_base, std::string_view meeting_id, std::uint32_t segment, std::string_view ext,
    const context::ServiceAddress& api_hosts = context::service_hosts().api_host);

}  // namespace zorvi::frontdata
