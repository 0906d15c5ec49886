#pragma once
// Fetching artefacts with the signed-in user's token: saving one to a file the user picks,
// previewing a small one inline, and resolving an artefact or a meeting-audio segment to the
// direct address the service redirects to.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/co.h"
#include "base/http.h"
#include "context/service_hosts.h"
#include "files/file_save.h"
#include "platform/json.h"

namespace zorvi::frontdata {

inline constexpr std::string_view kSignInToDownload = "You need to sign in to download this file.";
inline constexpr std::string_view kSignInToPreview = "You need to sign in to preview this file.";
inline constexpr std::string_view kSignInToPlay = "You need to sign in to play this recording.";
inline constexpr std::string_view kNetworkError = "Network error while preparing the download.";
inline constexpr std::string_view kNoFileAccess = "You don't have access to this file.";
inline constexpr std::string_view kFileGone = "This file no longer exists.";
inline constexpr std::string_view kServiceTrouble = "Zorvi is having trouble right now. Try again in a moment.";
inline constexpr std::string_view kDownloadFailed = "Couldn't download the file. Try again.";
inline constexpr std::string_view kPreviewFailed = "Couldn't load the preview. Try again.";
inline constexpr std::string_view kDestinationNotPrepared = "Couldn't prepare the download destination.";
inline constexpr std::string_view kDownloadReadFailed = "Couldn't read the downloaded file.";
inline constexpr std::string_view kDownloadWriteFailed = "Couldn't write the downloaded file.";
inline constexpr std::string_view kDownloadCommitFailed = "Couldn't commit the downloaded file.";
inline constexpr std::string_view kTooLargeToPreview = "This file is too large to preview here — download it instead.";
inline constexpr std::string_view kPreviewReadFailed = "Couldn't read the file for preview.";
inline constexpr std::string_view kDownloadLinkMissing = "The download link was missing from Zorvi's response.";
inline constexpr std::string_view kAudioLinkMissing = "The audio link was missing from Zorvi's response.";
inline constexpr std::string_view kNoRecordingAccess = "You don't have access to this recording.";
inline constexpr std::string_view kRecordingAudioGone = "This recording's audio is no longer available.";
inline constexpr std::string_view kTooManyAttempts = "Too many attempts. Wait a moment and try again.";
inline constexpr std::string_view kDownloadNotPrepared = "Couldn't prepare the download. Try again.";
inline constexpr std::string_view kAudioNotPrepared = "Couldn't prepare the audio. Try again.";

inline constexpr std::uint64_t kPreviewLimitBytes = 26'214'400;
inline constexpr std::string_view kDefaultMediaType = "application/octet-stream";
// Less than a byte a second over this long is a stalled transfer; a slow one that keeps moving goes on.
inline constexpr std::chrono::seconds kInactivityLimit{60};

// Puts `bytes` into the file at its current offset, whole; false when the disk refused them.
bool write_whole(int fd, std::string_view bytes);

// What the artefact commands reach outside themselves.
struct ArtefactEnvironment {
  std::function<base::Awaitable<std::expected<std::string, std::string>>()> id_token;
  // The save dialog (it cleans the suggested name): the chosen path, nothing when the user
  // dismissed it, or the dialog's failure.
  files::SavePicker pick_save_path;
  context::ServiceAddress content_hosts = context::service_hosts().content_host;
  context::ServiceAddress api_hosts = context::service_hosts().api_host;
  std::chrono::seconds inactivity_limit = kInactivityLimit;
  // How a saved download's chunks reach its temporary file; it runs on the blocking pool.
  std::function<bool(int fd, std::string_view bytes)> write_chunk = write_whole;
};

enum class ArtefactUse { Save, Preview };
// The failure sentence for a status, nothing for 2xx.
std::optional<std::string_view> artefact_status_failure(int status, ArtefactUse use);

enum class LinkKind { Artefact, MeetingAudio };
// The Location value of a redirect, or the failure sentence for the answer's status.
std::expected<std::string, std::string_view> judge_link_answer(const base::HttpResponseHead& head, LinkKind kind);

// The media type of a preview: the first Content-Type up to its ";", trimmed; the default when
// there is none or it holds bytes outside tab and 0x20-0x7E.
std::string preview_media_type(const base::HttpHeaders& headers);

// The destination path when saved, nothing when the user dismissed the dialog.
base::Awaitable<std::expected<std::optional<std::string>, std::string>> save_artefact(
    const ArtefactEnvironment& env, std::string cdn_base, std::string id, std::string suggested_name);

// {base64, mediaType}
base::Awaitable<std::expected<platform::Json, std::string>> read_artefact_data(const ArtefactEnvironment& env,
                                                                              std::string cdn_base, std::string id);

base::Awaitable<std::expected<std::string, std::string>> resolve_artefact_download_url(const ArtefactEnvironment& env,
                                                                                       std::string cdn_base,
                                                                                       std::string id);
base::Awaitable<std::expected<std::string, std::string>> resolve_meeting_audio_url(const ArtefactEnvironment& env,
                                                                                   std::string api_base,
                                                                                   std::string meeting_id,
                                                                                   std::uint32_t segment,
                                                                                   std::string ext);

}  // namespace zorvi::frontdata
