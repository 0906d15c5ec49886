#pragma once
// Sending one finished recording to the API service: the checks on everything the front end
// hands over (API base, identifiers, the recording's path, content type, size), the multipart
// request that streams the file, and the reading of the server's answer.
#include <sys/types.h>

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
#include "base/url.h"
#include "context/service_hosts.h"
#include "platform/json.h"
#include "platform/record_reader.h"

namespace zorvi::meetings {

inline constexpr std::string_view kUploadFromMainOnly = "Meeting audio can only be uploaded from the main window.";
inline constexpr std::string_view kSegmentInvalid = "The meeting audio segment is invalid.";
inline constexpr std::string_view kMeetingIdInvalid = "The meeting identifier is invalid.";
inline constexpr std::string_view kApiAddressInvalid = "The API address is invalid.";
inline constexpr std::string_view kApiAddressNotAllowed = "The API address is not allowed for meeting audio.";
inline constexpr std::string_view kAudioAddressInvalid = "The meeting audio address is invalid.";
inline constexpr std::string_view kRecordingFolderUnavailable = "The recording folder is unavailable.";
inline constexpr std::string_view kRecordingPathInvalid = "The recording path is invalid.";
inline constexpr std::string_view kRecordingFileUnavailable = "The recording file is unavailable.";
inline constexpr std::string_view kAudioFormatInvalid = "The recording audio format is invalid.";
inline constexpr std::string_view kAudioTooLarge = "The recording audio exceeds the 200 MiB playback limit.";
inline constexpr std::string_view kAudioEmpty = "The recording is empty.";
inline constexpr std::string_view kRecordingInProgress = "The recording is still in progress.";
inline constexpr std::string_view kUploadNotStarted = "Could not start the meeting audio upload.";
inline constexpr std::string_view kUploadFailed = "The meeting audio upload failed.";
inline constexpr std::string_view kResponseTooLarge = "The meeting audio response was too large.";
inline constexpr std::string_view kResponseUnreadable = "The meeting audio response could not be read.";
inline constexpr std::string_view kResponseInvalid = "The meeting audio response was invalid.";
inline constexpr std::string_view kUploadStatusFailed = "Meeting audio upload failed ({})";
inline constexpr std::string_view kUploadInvalidResponse = "Meeting audio upload failed: invalid response";
inline constexpr std::string_view kUploadMissingAudioKey = "Meeting audio upload failed: response missing audioKey";

inline constexpr std::uint32_t kMaxSegment = 999'999'999;
inline constexpr std::size_t kMaxMeetingIdBytes = 128;
inline constexpr std::size_t kMaxMimeTypeBytes = 128;
inline constexpr std::uint64_t kMaxRecordingBytes = 209'715'200;
inline constexpr std::size_t kUploadReadBytes = 65'536;
inline constexpr std::size_t kMaxAnswerBytes = 4'096;
inline constexpr std::size_t kQuotedAnswerScalars = 200;
inline constexpr std::string_view kBoundaryPrefix = "----ZorviMeeting-";

struct MeetingAudioFileInput {
  std::string api_base;
  std::string meeting_id;
  std::uint32_t segment = 0;
  std::string path;
  std::string mime_type;
  std::string expected_uid;
  static platform::ReadResult<MeetingAudioFileInput> read_json(const platform::Json& value);
};

struct MeetingAudioUploadResult {
  std::string audio_key;
  std::uint64_t size_bytes = 0;
  platform::Json to_json() const;
};

// 1 to 128 bytes of A-Z, a-z, 0-9, "-" and "_".
bool is_meeting_id(std::string_view id);

// The API base as an https origin on one of `hosts` and nothing else; the parse failure
// (kApiAddressInvalid) or kApiAddressNotAllowed otherwise.
std::expected<base::Url, std::string_view> allowed_api_base(std::string_view api_base,
                                                            const context::ServiceAddress& hosts);

std::expected<std::string, std::string_view> meeting_audio_upload_url(
    std::string_view api_base, std::string_view meeting_id, std::uint32_t segment,
    const context::ServiceAddress& hosts = context::service_hosts().api_host);

// The file the path checks approved: its canonical path and identity.
struct ApprovedRecording {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Blocking: run it on the blocking pool.
std::expected<ApprovedRecording, std::string_view> resolve_recording_path(const std::filesystem::path& cache_dir,
                                                                          std::string_view relative);

bool is_meeting_audio_mime_type(std::string_view text);

// The refusal of a recording of `size` bytes, nothing when the size may be sent.
std::optional<std::string_view> recording_size_failure(std::uint64_t size);

// 90 s plus 1 ms for every 25 bytes, at most 600 s.
std::chrono::milliseconds upload_deadline(std::uint64_t size);

struct MultipartFrame {
  std::string boundary;
  std::string preamble;
  std::string epilogue;
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};
MultipartFrame multipart_frame(std::string boundary, std::uint32_t segment, std::string_view mime_type);

// The request's body: the preamble, exactly `size` bytes of `fd` read from where it stands, then
// the epilogue. A file that ends early abandons the request; bytes past `size` are never sent.
// On an awaited exchange each piece of the file is read on the blocking pool while the transfer
// waits; sent by the blocking client it is read in place. The body owns `fd`.
void attach_multipart_file(base::HttpRequest& request, const MultipartFrame& frame, int fd, std::uint64_t size);

// The server's answer: the body under its size cap, then its judgement.
class MeetingAudioAnswer {
 public:
  // False once the body would pass kMaxAnswerBytes; the rest is not kept.
  bool append(std::string_view chunk);
  bool too_large() const { return too_large_; }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
  bool too_large_ = false;
};

// The audio key of a successful answer, or the failure sentence for `status` and `body` (text).
std::expected<std::string, std::string> judge_upload_answer(int status, std::string_view body);

// What an upload reaches outside itself.
struct UploadEnvironment {
  std::function<std::expected<std::filesystem::path, std::string>()> cache_dir;
  std::function<base::Awaitable<std::expected<std::string, std::string>>(std::string expected_uid)> session_for_user;
  // The relative path of the spool a running recording writes, if one runs.
  std::function<std::optional<std::string>()> active_spool;
  context::ServiceAddress api_hosts = context::service_hosts().api_host;
  // The whole exchange's time limit for a recording of that size.
  std::function<std::chrono::milliseconds(std::uint64_t size)> deadline = upload_deadline;
};

base::Awaitable<std::expected<MeetingAudioUploadResult, std::string>> upload_meeting_audio(
    const UploadEnvironment& env, std::string window_label, MeetingAudioFileInput input);

}  // namespace zorvi::meetings
