/*
 * Uploads one recording as a streamed multipart POST. The request's address, path, session,
 * content type and size are checked in turn, and the first failure ends the upload with its
 * sentence. The path check records the file's device and inode, which are compared again once it
 * is open. The body then hands out preamble, file bytes and epilogue under a length fixed in
 * advance, reading the file on the blocking pool. The answer is collected under a cap and judged
 * only after the exchange has ended.
 */
#include "meetings/meeting_audio_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/json_keys.h"
#include "base/strcat.h"
#include "base/utf8.h"

namespace zorvi::meetings {

namespace fs = std::filesystem;
using base::cat;

platform::ReadResult<MeetingAudioFileInput> MeetingAudioFileInput::read_json(const platform::OrderedJson& value) {
  static const auto reader = platform::RecordReader<MeetingAudioFileInput>("MeetingAudioFileInput")
                                 .field("apiBase", &MeetingAudioFileInput::api_base)
                                 .field("meetingId", &MeetingAudioFileInput::meeting_id)
                                 .field("segment", &MeetingAudioFileInput::segment)
                                 .field("path", &MeetingAudioFileInput::path)
                                 .field("mimeType", &MeetingAudioFileInput::mime_type)
                                 .field("expectedUid", &MeetingAudioFileInput::expected_uid);
  return reader.read(value);
}

platform::OrderedJson MeetingAudioUploadResult::to_json() const {
  // Sorted keys happen to be the declared order.
  return platform::OrderedJson{{"audioKey", audio_key}, {"sizeBytes", size_bytes}};
}

bool is_meeting_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxMeetingIdBytes) return false;
  // The id goes into the URL path unescaped. Leaving out "/", ".", "%" and "?" keeps it a single
  // path component that cannot change the address.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::expected<base::Url, std::string_view> allowed_api_base(std::string_view api_base,
                                                            const context::ServiceAddress& hosts) {
  auto base = base::Url::parse(api_base);
  if (!base) return std::unexpected(kApiAddressInvalid);
  const bool allowed = base->scheme() == "https" && !base->port() && base->host_kind() == base::Url::HostKind::Domain &&
                       (base->host() == hosts.production || base->host() == hosts.development) &&
                       !base->has_credentials() && !base->query() && !base->fragment() && base->path() == "/";
  if (!allowed) return std::unexpected(kApiAddressNotAllowed);
  return std::move(*base);
}

std::expected<std::string, std::string_view> meeting_audio_upload_url(std::string_view api_base,
                                                                      std::string_view meeting_id,
                                                                      std::uint32_t segment,
                                                                      const context::ServiceAddress& hosts) {
  if (segment > kMaxSegment) return std::unexpected(kSegmentInvalid);
  if (!is_meeting_id(meeting_id)) return std::unexpected(kMeetingIdInvalid);
  auto base = allowed_api_base(api_base, hosts);
  if (!base) return std::unexpected(base.error());
  // With the base path "/", meeting "ab_1" and segment 3 give /meetings/ab_1/audio/3 on the
  // allowed host.
  auto joined = base->join(cat("meetings/", meeting_id, "/audio/", segment));
  if (!joined) return std::unexpected(kAudioAddressInvalid);
  return joined->href();
}

namespace {

// The components of a recording path, or nothing when the path is refused.
std::optional<std::vector<std::string>> recording_components(std::string_view relative) {
  if (relative.find('\\') != std::string_view::npos || relative.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Running up to and including size() lets the piece after a trailing slash be seen as empty and
  // skipped: "recordings//a.wav/" yields "recordings" and "a.wav".
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    std::string_view part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    start = slash == std::string_view::npos ? relative.size() + 1 : slash + 1;
    if (part.empty() || (part == "." && !parts.empty())) continue;
    // A "." gets here only as the first component, since later ones were skipped above. A NUL
    // would cut the path short once it is passed on as a C string.
    if (part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    parts.emplace_back(part);
  }
  // The folder alone is not a recording, so at least one component must follow "recordings".
  if (parts.size() < 2 || parts.front() != "recordings") return std::nullopt;
  return parts;
}

// Compares whole components, so /c/recordings2/a.wav does not count as inside /c/recordings, as it
// would with a plain string prefix. The folder itself is not inside either, because something must
// remain after it.
bool lies_inside(const fs::path& inner, const fs::path& folder) {
  auto i = inner.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++i) {
    if (i == inner.end() || *i != *f) return false;
  }
  return i != inner.end();
}

}  // namespace

std::expected<ApprovedRecording, std::string_view> resolve_recording_path(const fs::path& cache_dir,
                                                                          std::string_view relative) {
  auto parts = recording_components(relative);
  if (!parts) return std::unexpected(kRecordingPathInvalid);
  std::error_code ec;
  const fs::path folder = fs::canonical(cache_dir / "recordings", ec);
  if (ec) return std::unexpected(kRecordingFolderUnavailable);
  fs::path joined = cache_dir;
  for (const auto& part : *parts) joined /= part;
  struct stat entry {};
  // lstat looks at the last component itself, so a link there is refused even if it points into
  // the folder. Links in earlier components are resolved by canonical below and then judged by
  // where they lead.
  if (::lstat(joined.c_str(), &entry) != 0) return std::unexpected(kRecordingFileUnavailable);
  if (S_ISLNK(entry.st_mode)) return std::unexpected(kRecordingPathInvalid);
  const fs::path file = fs::canonical(joined, ec);
  if (ec) return std::unexpected(kRecordingFileUnavailable);
  if (!lies_inside(file, folder)) return std::unexpected(kRecordingPathInvalid);
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0) return std::unexpected(kRecordingFileUnavailable);
  if (!S_ISREG(target.st_mode)) return std::unexpected(kRecordingPathInvalid);
  // The identity goes along with the path because the file is opened later, after other waits,
  // when the name may stand for something else.
  return ApprovedRecording{file, target.st_dev, target.st_ino};
}

bool is_meeting_audio_mime_type(std::string_view text) {
  if (text.size() > kMaxMimeTypeBytes) return false;
  // Printable ASCII only: the text is copied into a part header, where a line break would end the
  // header early.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) return false;
  // Parameters are cut off before the comparison, so "audio/webm;codecs=opus" passes. The match is
  // exact: "Audio/webm" and "audio/webm ;codecs=opus" do not.
  std::string_view type = text.substr(0, text.find(';'));
  return type == "audio/wav" || type == "audio/ogg" || type == "audio/mp4" || type == "audio/webm";
}

std::optional<std::string_view> recording_size_failure(std::uint64_t size) {
  // The limit itself is allowed: 209,715,200 bytes pass and 209,715,201 do not.
  if (size > kMaxRecordingBytes) return kAudioTooLarge;
  if (size == 0) return kAudioEmpty;
  return std::nullopt;
}

std::chrono::milliseconds upload_deadline(std::uint64_t size) {
  // 1,000,000 bytes give 90,000 + 40,000 = 130,000 ms. The cap takes over at 12,750,000 bytes,
  // where size / 25 reaches 510,000.
  return std::chrono::milliseconds(90'000 + std::min<std::uint64_t>(size / 25, 510'000));
}

MultipartFrame multipart_frame(std::string boundary, std::uint32_t segment, std::string_view mime_type) {
  MultipartFrame frame;
  frame.preamble = cat("--", boundary, "\r\n", "Content-Disposition: form-data; name=\"file\"; filename=\"", segment,
                       "\"\r\n", "Content-Type: ", mime_type, "\r\n\r\n");
  // The CRLF before the closing boundary belongs to the delimiter, not to the file's content.
  frame.epilogue = cat("\r\n--", boundary, "--\r\n");
  frame.boundary = std::move(boundary);
  return frame;
}

namespace {

// Produces the body on demand, one file piece at a time. The transfer calls fill on its strand
// while a pool thread may be in read_piece; `mu_` guards what they share. It must be held by a
// shared_ptr, because a background read takes shared_from_this to keep the body and its descriptor
// alive until the read ends.
class MultipartFileBody : public std::enable_shared_from_this<MultipartFileBody> {
 public:
  MultipartFileBody(const MultipartFrame& frame, int fd, std::uint64_t size)
      : preamble_(frame.preamble), epilogue_(frame.epilogue), fd_(fd), unsent_(size), unread_(size) {}
  ~MultipartFileBody() {
    if (fd_ >= 0) ::close(fd_);
  }
  MultipartFileBody(const MultipartFileBody&) = delete;
  MultipartFileBody& operator=(const MultipartFileBody&) = delete;

  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }

  // On the transfer's strand.
  std::optional<std::size_t> fill(char* buffer, std::size_t capacity) {
    // Goes by what has been handed out so far: preamble, file, epilogue, then 0 for the end.
    // `sent_text_` counts both texts, so the preamble's size is subtracted to get the place in the
    // epilogue.
    if (sent_text_ < preamble_.size()) return copy_text(preamble_, sent_text_, buffer, capacity);
    if (unsent_ > 0) return fill_from_file(buffer, capacity);
    std::size_t offset = sent_text_ - preamble_.size();
    if (offset < epilogue_.size()) return copy_text(epilogue_, offset, buffer, capacity);
    return 0;
  }

 private:
  std::optional<std::size_t> fill_from_file(char* buffer, std::size_t capacity) {
    std::unique_lock lock(mu_);
    // The lock is dropped around read_piece, which takes the same non-recursive mutex.
    if (!wake_ && piece_at_ == piece_.size() && !failed_) {
      lock.unlock();
      read_piece();  // no one to wake: read in place
      lock.lock();
    }
    if (piece_at_ < piece_.size()) {
      std::size_t n = std::min(capacity, piece_.size() - piece_at_);
      std::copy_n(piece_.data() + piece_at_, n, buffer);
      piece_at_ += n;
      unsent_ -= n;
      // Reads ahead as soon as a piece is used up, so the next one may be ready by the next call.
      // `reading_` keeps two reads from running on the one descriptor at once.
      if (piece_at_ == piece_.size() && unread_ > 0 && wake_ && !reading_) start_read(lock);
      return n;
    }
    // Checked after the piece, so the bytes read before the failure are still handed out before
    // the request is abandoned.
    if (failed_) return std::nullopt;
    if (!reading_) start_read(lock);
    return base::HttpRequest::kBodyPending;
  }

  // The lock parameter is a reminder that the caller holds `mu_` while `reading_` is set.
  void start_read(std::unique_lock<std::mutex>&) {
    reading_ = true;
    base::Runtime::global().post_blocking([self = shared_from_this()] {
      self->read_piece();
      std::function<void()> wake;
      {
        std::lock_guard lock(self->mu_);
        // The callback is copied out and called without the lock, since it may lead straight back
        // into fill, which would then wait for `mu_`.
        wake = self->wake_;
      }
      if (wake) wake();
    });
  }

  // Reads the next piece whole, at most kUploadReadBytes and never past the measured size.
  void read_piece() {
    std::size_t want;
    {
      std::lock_guard lock(mu_);
      // A file of 100,000 bytes is read as 65,536 and then 34,464.
      want = static_cast<std::size_t>(std::min<std::uint64_t>(unread_, kUploadReadBytes));
    }
    std::string piece(want, '\0');
    std::size_t got = 0;
    // A read may return less than asked, so it repeats until the piece is full. An interrupted
    // call is tried again; end of file or another error stops the loop.
    while (got < want) {
      ssize_t n = ::read(fd_, piece.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::lock_guard lock(mu_);
    reading_ = false;
    // A file that ends before its measured size cannot meet the announced length.
    if (got < want) {
      failed_ = true;
      piece.resize(got);
    }
    // Replacing the piece loses nothing, because a read starts only once the previous piece has
    // been handed out in full.
    piece_ = std::move(piece);
    piece_at_ = 0;
    unread_ -= got;
  }

  std::size_t copy_text(const std::string& text, std::size_t offset, char* buffer, std::size_t capacity) {
    std::size_t n = std::min(capacity, text.size() - offset);
    std::copy_n(text.data() + offset, n, buffer);
    sent_text_ += n;
    return n;
  }

  const std::string preamble_;
  const std::string epilogue_;
  const int fd_;
  std::size_t sent_text_ = 0;  // bytes of preamble and epilogue handed out (strand only)
  std::mutex mu_;
  // File bytes not yet handed out. Only fill_from_file lowers it, on the strand, which is why fill
  // can look at it without the lock.
  std::uint64_t unsent_;
  // File bytes not yet read. `unsent_` minus this is what remains of the piece: for 100,000 bytes,
  // after one read and 10,000 handed out, 90,000 - 34,464 = 55,536.
  std::uint64_t unread_;
  std::string piece_;  // the piece read last
  std::size_t piece_at_ = 0;
  bool reading_ = false;
  bool failed_ = false;
  std::function<void()> wake_;
};

}  // namespace

void attach_multipart_file(base::HttpRequest& request, const MultipartFrame& frame, int fd, std::uint64_t size) {
  auto body = std::make_shared<MultipartFileBody>(frame, fd, size);
  // Both callbacks share the body, so the descriptor closes when the last of them, or a read under
  // way, lets go.
  request.body_source = [body](char* buffer, std::size_t capacity) { return body->fill(buffer, capacity); };
  request.body_source_size = frame.preamble.size() + size + frame.epilogue.size();
  request.on_body_wake = [body](std::function<void()> wake) { body->set_wake(std::move(wake)); };
}

bool MeetingAudioAnswer::append(std::string_view chunk) {
  // Once over the cap, later chunks are refused even if they would fit, so the kept body is never
  // one with a gap. With 4,000 bytes held, 96 more fit and 97 do not.
  if (too_large_) return false;
  if (body_.size() + chunk.size() > kMaxAnswerBytes) {
    too_large_ = true;
    return false;
  }
  body_.append(chunk);
  return true;
}

std::expected<std::string, std::string> judge_upload_answer(int status, std::string_view body) {
  if (status < 200 || status > 299) {
    std::string message = base::fmt(kUploadStatusFailed, status);
    // The service's own words are quoted, cut by characters rather than bytes so that none is
    // split.
    if (!body.empty()) message += cat(": ", base::utf8_truncate_scalars(body, kQuotedAnswerScalars));
    return std::unexpected(std::move(message));
  }
  auto parsed = base::parse_strict(body, false);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string(kUploadInvalidResponse));
  // Only that key may not come twice; any other repeated key is the service's business.
  constexpr std::string_view kAudioKeyOnly[] = {"audioKey"};
  // With two audioKey entries, the value used would depend on the parser's choice. A failure of
  // the check itself is refused the same way.
  if (auto repeated = base::repeats_top_level_key(body, kAudioKeyOnly); !repeated || *repeated)
    return std::unexpected(std::string(kUploadInvalidResponse));
  auto key = parsed->find("audioKey");
  if (key == parsed->end() || !key->is_string()) return std::unexpected(std::string(kUploadInvalidResponse));
  std::string audio_key = key->get<std::string>();
  if (audio_key.empty()) return std::unexpected(std::string(kUploadMissingAudioKey));
  return audio_key;
}

namespace {

using UploadResult = std::expected<MeetingAudioUploadResult, std::string>;

UploadResult fail(std::string_view text) { return std::unexpected(std::string(text)); }

// What the blocking pool found out about the recording before the request.
struct OpenedRecording {
  int fd = -1;
  std::uint64_t size = 0;
};

std::expected<std::uint64_t, std::string_view> measure(const ApprovedRecording& recording) {
  struct stat st {};
  if (::stat(recording.path.c_str(), &st) != 0) return std::unexpected(kRecordingFileUnavailable);
  return static_cast<std::uint64_t>(st.st_size);
}

// The file is opened without following a link, and must still be the one the checks approved.
std::expected<int, std::string_view> open_approved(const ApprovedRecording& recording) {
  int fd = ::open(recording.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kRecordingFileUnavailable);
  struct stat st {};
  // fstat asks about the opened descriptor, not the name, so a file swapped in since the path
  // check is noticed here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != recording.device || st.st_ino != recording.inode) {
    ::close(fd);
    return std::unexpected(kRecordingFileUnavailable);
  }
  return fd;
}

bool is_same_file(const fs::path& a, const ApprovedRecording& b) {
  struct stat st {};
  // Compares identity rather than names, so another path to the same file also matches. If the
  // spool cannot be examined, the answer is no and the upload goes on.
  return ::stat(a.c_str(), &st) == 0 && st.st_dev == b.device && st.st_ino == b.inode;
}

}  // namespace

// `env` is held by reference across every wait, so the caller must keep it alive until the upload
// finishes. The label and the input are copies owned by the coroutine.
base::Awaitable<UploadResult> upload_meeting_audio(const UploadEnvironment& env, std::string window_label,
                                                   MeetingAudioFileInput input) {
  if (window_label != "main") co_return fail(kUploadFromMainOnly);
  auto url = meeting_audio_upload_url(input.api_base, input.meeting_id, input.segment, env.api_hosts);
  if (!url) co_return fail(url.error());
  auto cache = env.cache_dir ? env.cache_dir() : std::unexpected(std::string());
  // A missing callback and a failing one end in the same sentence; the callback's own error text
  // is dropped.
  if (!cache) co_return fail(kRecordingFolderUnavailable);

  const fs::path cache_dir = *cache;
  const std::string relative = input.path;
  // Capturing locals by reference works because the coroutine stays suspended, with its locals in
  // place, until the blocking call returns.
  auto resolve = base::run_blocking([&cache_dir, &relative] { return resolve_recording_path(cache_dir, relative); });
  auto recording = co_await std::move(resolve);
  if (!recording) co_return fail(recording.error());

  if (!env.session_for_user) co_return fail("Not signed in");
  auto session = env.session_for_user(input.expected_uid);
  auto token = co_await std::move(session);
  if (!token) co_return std::unexpected(std::move(token.error()));

  if (!is_meeting_audio_mime_type(input.mime_type)) co_return fail(kAudioFormatInvalid);

  const ApprovedRecording& approved = *recording;
  auto measuring = base::run_blocking([&approved] { return measure(approved); });
  // This size fixes the limit check, the deadline and the announced length. It is not measured
  // again after opening: bytes added later are not sent, and a file that shrank abandons the
  // request.
  auto size = co_await std::move(measuring);
  if (!size) co_return fail(size.error());
  if (auto refused = recording_size_failure(*size)) co_return fail(*refused);

  // A spool still being written would not match the length announced for it.
  if (auto spool = env.active_spool ? env.active_spool() : std::nullopt) {
    const fs::path spool_path = cache_dir / *spool;
    auto comparing = base::run_blocking([&spool_path, &approved] { return is_same_file(spool_path, approved); });
    if (co_await std::move(comparing)) co_return fail(kRecordingInProgress);
  }

  auto opening = base::run_blocking([&approved] { return open_approved(approved); });
  auto fd = co_await std::move(opening);
  if (!fd) co_return fail(fd.error());

  MultipartFrame frame = multipart_frame(cat(kBoundaryPrefix, base::uuid_v4()), input.segment, input.mime_type);
  base::HttpClientOptions options;
  // The address was checked against the allowed hosts, and a redirect would take the request
  // elsewhere. A 3xx answer is instead reported as a failed status.
  options.follow_redirects = false;
  options.timeout = env.deadline ? env.deadline(*size) : upload_deadline(*size);
  base::HttpClient client(std::move(options));

  auto request = base::HttpRequest::post(*url);
  request.bearer(*token);
  request.header("Content-Type", frame.content_type());
  // From here the body owns the descriptor, so the returns below do not close it.
  attach_multipart_file(request, frame, *fd, *size);
  request.omit_headers = {"Accept"};

  // Answer and status are shared with the callbacks, which may be held by the client beyond this
  // function's own use of them.
  auto answer = std::make_shared<MeetingAudioAnswer>();
  auto status = std::make_shared<int>(0);
  base::HttpClient::ChunkCallback on_chunk = [answer](std::string_view chunk) { return answer->append(chunk); };
  base::HttpClient::HeadCallback on_head = [status](const base::HttpResponseHead& head) {
    *status = head.status;
    return true;
  };
  auto sending = client.async_send_streamed(std::move(request), std::move(on_chunk), std::move(on_head));
  auto sent = co_await std::move(sending);
  // Looked at before `sent`, since a transfer stopped by append may itself come back as an error,
  // and the size is the more exact reason.
  if (answer->too_large()) co_return fail(kResponseTooLarge);
  if (!sent) {
    if (sent.error().kind == base::HttpErrorKind::Builder) co_return fail(kUploadNotStarted);
    // Tells a failure after the response head arrived from one before it.
    co_return fail(sent.error().head_received ? kResponseUnreadable : kUploadFailed);
  }
  // Comes before the status is judged, because a failure sentence quotes the body as text.
  if (!base::is_valid_utf8(answer->body())) co_return fail(kResponseInvalid);
  auto key = judge_upload_answer(*status, answer->body());
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return MeetingAudioUploadResult{std::move(*key), *size};
}

}  // namespace zorvi::meetings
