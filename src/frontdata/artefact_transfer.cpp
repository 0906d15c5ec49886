/*
 * Downloads artefacts to disk or into memory, and looks up the direct links of artefacts and
 * meeting audio. Each operation settles the address first, then asks for the sign-in token, then
 * sends one streamed request whose callbacks record in a shared transfer object why they stopped.
 * Once the request has ended, the operation reads that object before the client's own result,
 * because a callback's reason is more exact. A save also hands each chunk to the blocking pool and
 * pauses the transfer until it is written, then swaps a temporary file onto the destination.
 */
#include "frontdata/artefact_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/async.h"
#include "base/base64.h"
#include "base/file_replace.h"
#include "base/notify.h"
#include "base/utf8.h"
#include "files/replace_with_backup.h"
#include "frontdata/artefact_address.h"

namespace zorvi::frontdata {

namespace fs = std::filesystem;

// Empty for 200 to 299, otherwise the text to show. Statuses without a text of their own depend on
// the use: 429 gives kDownloadFailed for a save and kPreviewFailed for a preview.
std::optional<std::string_view> artefact_status_failure(int status, ArtefactUse use) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401 || status == 403) return kNoFileAccess;
  if (status == 404) return kFileGone;
  if (status >= 500 && status <= 599) return kServiceTrouble;
  return use == ArtefactUse::Save ? kDownloadFailed : kPreviewFailed;
}

namespace {

bool is_header_text(std::string_view value) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the lower
  // bound, as positive ones the upper.
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

// Here a redirect is the success and its Location the result. A 200 therefore falls through to the
// last line as a failure, since it carries no link.
std::expected<std::string, std::string_view> judge_link_answer(const base::HttpResponseHead& head, LinkKind kind) {
  const bool audio = kind == LinkKind::MeetingAudio;
  const int status = head.status;
  if (status >= 300 && status <= 399) {
    auto location = head.headers.get("location");
    if (location && is_header_text(*location)) return *location;
    return std::unexpected(audio ? kAudioLinkMissing : kDownloadLinkMissing);
  }
  if (status == 401 || status == 403) return std::unexpected(audio ? kNoRecordingAccess : kNoFileAccess);
  if (status == 404) return std::unexpected(audio ? kRecordingAudioGone : kFileGone);
  if (status == 429) return std::unexpected(kTooManyAttempts);
  if (status >= 500 && status <= 599) return std::unexpected(kServiceTrouble);
  return std::unexpected(audio ? kAudioNotPrepared : kDownloadNotPrepared);
}

std::string preview_media_type(const base::HttpHeaders& headers) {
  auto value = headers.get("content-type");
  if (!value || !is_header_text(*value)) return std::string(kDefaultMediaType);
  // "text/html; charset=utf-8" is cut at position 9 to "text/html". Without a semicolon find
  // returns npos and the whole value stays.
  std::string_view type = std::string_view(*value).substr(0, value->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return std::string(type);
}

namespace {

// T cannot be deduced from the text, so callers name the value type of the result they return.
template <class T>
std::expected<T, std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Saves and previews follow redirects to reach the content; link lookups must not, because the
// redirect itself is their answer.
base::HttpClient artefact_client(const ArtefactEnvironment& env, bool follow_redirects) {
  base::HttpClientOptions options;
  options.follow_redirects = follow_redirects;
  options.inactivity_limit = env.inactivity_limit;
  return base::HttpClient(std::move(options));
}

// Empty means unknown, not zero: a missing or malformed length leaves the decision to the count of
// bytes received.
std::optional<std::uint64_t> announced_length(const base::HttpHeaders& headers) {
  auto value = headers.get("content-length");
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which is below the 64-bit limit of
  // 18,446,744,073,709,551,615, so the sum below cannot overflow.
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The temporary download beside the destination. Until it is committed it is deleted with this
// object, whatever ended the save; the handle is closed last.
class TemporaryDownload {
 public:
  TemporaryDownload() = default;
  TemporaryDownload(const TemporaryDownload&) = delete;
  TemporaryDownload& operator=(const TemporaryDownload&) = delete;
  ~TemporaryDownload() { close_and_clean(); }

  // Deletes the file unless it was committed, then closes its handle.
  void close_and_clean() {
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
    // Cleared so that a later call, such as the destructor's, cannot delete a file that has since
    // been given the same name.
    path_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Created new beside the destination (an existing file of the name is never reused), with the
  // permissions of a file it is to replace.
  bool create(const fs::path& destination) {
    auto temporary = base::create_temporary(destination, {.purpose = "zorvi-download"});
    if (!temporary) return false;
    fd_ = temporary->fd;
    path_ = std::move(temporary->path);
    return true;
  }

  bool created() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool write(std::string_view bytes) { return base::write_all(fd_, bytes).has_value(); }

  // Blocking: synced, then swapped onto the destination.
  bool commit(const fs::path& destination) {
    // A failed swap leaves committed_ false, so the next clean-up still deletes the temporary
    // file.
    if (!base::commit_temporary({fd_, path_}, destination, {}, files::backup_move())) return false;
    committed_ = true;
    return true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

// A save's file work happens on the blocking pool, one chunk at a time, while the transfer waits
// paused: the strand that drives every HTTP transfer of the process never waits for the disk.
struct SaveTransfer {
  enum class Failure { None, Status, NoParent, NotCreated, Write };
  fs::path destination;
  // False means that the chunk was not written, and ends the save.
  std::function<bool(int fd, std::string_view bytes)> write_chunk;
  int status = 0;               // strand only
  Failure failure = Failure::None;  // strand only until the transfer ended

  // Blocking pool: the file is made with the first chunk (an empty body makes it at commit).
  TemporaryDownload file;
  // Called for every chunk and once more before the commit; only the first successful call creates
  // the file. `file` has no lock of its own: one chunk is under way at a time, and save_artefact
  // touches it only after held() has turned false.
  bool make_file() { return file.created() || file.create(destination); }

  // Guards writing, write_failure and wake, which the strand and the blocking pool share.
  std::mutex mutex;
  base::Notify idle;                              // a chunk reached the disk
  bool writing = false;                           // a chunk is on its way to the disk
  Failure write_failure = Failure::None;          // what the disk said
  std::function<void()> wake;                     // resumes the paused transfer

  // Asked by the client to learn whether it must stay paused, and by save_artefact to learn
  // whether the last chunk has settled.
  bool held() {
    std::lock_guard lock(mutex);
    return writing;
  }
};

// Strand: hands the chunk to the blocking pool; the transfer pauses until it is on the disk.
bool take_chunk(const std::shared_ptr<SaveTransfer>& transfer, std::string_view chunk) {
  {
    std::lock_guard lock(transfer->mutex);
    // A failed write shows up here, when the next chunk arrives, and stops the transfer. For the
    // last chunk there is no next one, so save_artefact looks again at the end.
    if (transfer->write_failure != SaveTransfer::Failure::None) {
      transfer->failure = transfer->write_failure;
      return false;
    }
    // Set before the job is posted. The other way round, a quick job could clear the flag first
    // and this line would then leave it set with nobody to clear it.
    transfer->writing = true;
  }
  // The view is only good during this call and the job runs later, so the bytes are copied.
  base::Runtime::global().post_blocking([transfer, bytes = std::string(chunk)] {
    auto failure = SaveTransfer::Failure::None;
    if (!transfer->make_file()) {
      failure = SaveTransfer::Failure::NotCreated;
    } else if (!transfer->write_chunk(transfer->file.fd(), bytes)) {
      failure = SaveTransfer::Failure::Write;
    }
    std::function<void()> wake;
    {
      std::lock_guard lock(transfer->mutex);
      transfer->writing = false;
      transfer->write_failure = failure;
      // Copied under the lock and called after it, because the resumed transfer asks held(), which
      // takes the same mutex.
      wake = transfer->wake;
    }
    transfer->idle.notify_one();  // kept as a permit when nobody waits yet
    if (wake) wake();
  });
  return true;
}

}  // namespace

base::Awaitable<std::expected<std::optional<std::string>, std::string>> save_artefact(const ArtefactEnvironment& env,
                                                                                     std::string cdn_base,
                                                                                     std::string id,
                                                                                     std::string suggested_name) {
  using Result = std::expected<std::optional<std::string>, std::string>;
  auto picking = env.pick_save_path(std::move(suggested_name));
  auto picked = co_await std::move(picking);
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  // No path picked is a normal end, not an error: the result is a success without a value.
  if (!*picked) co_return Result(std::nullopt);
  if (!(*picked)->is_absolute()) co_return fail<std::optional<std::string>>(files::message::kOnlyLocalDestinations);

  // Judged before the token is requested, so a refused address ends the save without one.
  auto url = artefact_download_url(cdn_base, id, env.content_hosts);
  if (!url) co_return fail<std::optional<std::string>>(url.error());
  auto asking = env.id_token();
  auto token = co_await std::move(asking);
  if (!token) co_return fail<std::optional<std::string>>(kSignInToDownload);

  auto transfer = std::make_shared<SaveTransfer>();
  transfer->destination = std::move(**picked);
  transfer->write_chunk = env.write_chunk ? env.write_chunk : write_whole;
  // Records the reason before stopping the transfer, since the client's result alone would not
  // tell a refused status from a broken connection. A refused answer's body never reaches the
  // file.
  base::HttpClient::HeadCallback on_head = [transfer](const base::HttpResponseHead& head) {
    transfer->status = head.status;
    if (artefact_status_failure(head.status, ArtefactUse::Save)) {
      transfer->failure = SaveTransfer::Failure::Status;
      return false;
    }
    if (transfer->destination.parent_path().empty()) {
      transfer->failure = SaveTransfer::Failure::NoParent;
      return false;
    }
    return true;
  };
  // Each chunk is on the disk, whole, before the next is taken.
  base::HttpClient::ChunkCallback on_chunk = [transfer](std::string_view chunk) { return take_chunk(transfer, chunk); };

  const base::HttpClient client = artefact_client(env, true);
  auto request = base::HttpRequest::get(*url);
  request.bearer(*token);
  // These two hooks form the pause: the client holds back while held() is true and leaves a
  // function that the pool job calls once the chunk is dealt with.
  request.receive_held = [transfer] { return transfer->held(); };
  request.on_receive_wake = [transfer](std::function<void()> wake) {
    // A pool job may be reading `wake` at the same moment.
    std::lock_guard lock(transfer->mutex);
    transfer->wake = std::move(wake);
  };
  auto sending = client.async_send_streamed(std::move(request), std::move(on_chunk), std::move(on_head));
  auto sent = co_await std::move(sending);

  // The last chunk may still be on its way to the disk.
  while (transfer->held()) {
    auto settling = transfer->idle.async_wait();
    co_await std::move(settling);
  }
  {
    std::lock_guard lock(transfer->mutex);
    // No further chunk will need it, and keeping it would hold on to whatever the client's
    // function has captured.
    transfer->wake = nullptr;
    // Picks up a failure of the last chunk. A reason recorded earlier is kept.
    if (transfer->failure == SaveTransfer::Failure::None) transfer->failure = transfer->write_failure;
  }

  // From here on nothing of a failed save stays on disk.
  auto failed = [&transfer](std::string_view text) {
    transfer->file.close_and_clean();
    return fail<std::optional<std::string>>(text);
  };
  // Comes before the look at `sent`: when a callback stopped the transfer, `sent` may hold an
  // error as well, but only `failure` knows the cause.
  switch (transfer->failure) {
    case SaveTransfer::Failure::Status:
      co_return failed(*artefact_status_failure(transfer->status, ArtefactUse::Save));
    case SaveTransfer::Failure::NoParent:
      co_return failed(files::message::kNoSaveParent);
    case SaveTransfer::Failure::NotCreated:
      co_return failed(kDestinationNotPrepared);
    case SaveTransfer::Failure::Write:
      co_return failed(kDownloadWriteFailed);
    case SaveTransfer::Failure::None:
      break;
  }
  // With a head received the connection worked and broke off during the body; without one the
  // service was not reached at all.
  if (!sent) co_return failed(sent.error().head_received ? kDownloadReadFailed : kNetworkError);

  SaveTransfer* saving = transfer.get();
  // After at least one chunk the file exists and this just returns true. For an empty body it
  // creates the file, so the save yields an empty one.
  auto making = base::run_blocking([saving] { return saving->make_file(); });
  if (!co_await std::move(making)) co_return failed(kDestinationNotPrepared);
  auto committing = base::run_blocking([saving] { return saving->file.commit(saving->destination); });
  const bool committed = co_await std::move(committing);
  if (!committed) co_return failed(kDownloadCommitFailed);
  // The file is committed by now, so this only closes the handle.
  transfer->file.close_and_clean();
  // For a path that is not valid UTF-8, the text returned differs from the real name on disk.
  co_return Result(base::utf8_lossy(transfer->destination.native()));
}

bool write_whole(int fd, std::string_view bytes) { return base::write_all(fd, bytes).has_value(); }

namespace {

// Filled by the callbacks and read once the transfer has ended. A status of 0 means that no head
// arrived.
struct PreviewTransfer {
  int status = 0;
  bool too_large = false;
  std::string media_type;
  std::string body;
};

}  // namespace

// Collects the whole body in memory, up to kPreviewLimitBytes, and returns it as base64 with its
// media type. Nothing is written to disk.
base::Awaitable<std::expected<platform::OrderedJson, std::string>> read_artefact_data(const ArtefactEnvironment& env,
                                                                                     std::string cdn_base, std::string id) {
  auto url = artefact_download_url(cdn_base, id, env.content_hosts);
  if (!url) co_return fail<platform::OrderedJson>(url.error());
  auto asking = env.id_token();
  auto token = co_await std::move(asking);
  if (!token) co_return fail<platform::OrderedJson>(kSignInToPreview);

  auto transfer = std::make_shared<PreviewTransfer>();
  base::HttpClient::HeadCallback on_head = [transfer](const base::HttpResponseHead& head) {
    transfer->status = head.status;
    if (artefact_status_failure(head.status, ArtefactUse::Preview)) return false;
    // An announced length over the limit is refused before any body byte is read.
    if (auto length = announced_length(head.headers); length && *length > kPreviewLimitBytes) {
      transfer->too_large = true;
      return false;
    }
    transfer->media_type = preview_media_type(head.headers);
    return true;
  };
  base::HttpClient::ChunkCallback on_chunk = [transfer](std::string_view chunk) {
    // Needed besides the check of the announced length, which may be absent or unreadable. The
    // test comes before the append, so the body never grows past the limit; one of exactly that
    // size still passes.
    if (transfer->body.size() + chunk.size() > kPreviewLimitBytes) {
      transfer->too_large = true;
      return false;
    }
    transfer->body.append(chunk);
    return true;
  };

  const base::HttpClient client = artefact_client(env, true);
  auto request = base::HttpRequest::get(*url);
  request.bearer(*token);
  auto sending = client.async_send_streamed(std::move(request), std::move(on_chunk), std::move(on_head));
  auto sent = co_await std::move(sending);

  // Without a head there is no status to judge, and the network error further down applies.
  if (transfer->status != 0) {
    if (auto failure = artefact_status_failure(transfer->status, ArtefactUse::Preview)) {
      co_return fail<platform::OrderedJson>(*failure);
    }
  }
  // Exceeding the limit stops the transfer from the callback, so it has to be reported before
  // `sent` is taken for a read failure.
  if (transfer->too_large) co_return fail<platform::OrderedJson>(kTooLargeToPreview);
  if (!sent) co_return fail<platform::OrderedJson>(sent.error().head_received ? kPreviewReadFailed : kNetworkError);
  platform::OrderedJson data{{"base64", base::base64_encode(transfer->body)}, {"mediaType", transfer->media_type}};
  co_return data;
}

namespace {

// One GET, never redirected and its body never read: the answer's head decides.
base::Awaitable<std::expected<std::string, std::string>> resolve_link(const ArtefactEnvironment& env, std::string url,
                                                                      std::string token, LinkKind kind) {
  // Shared with the callback, which fills it before ending the transfer; still empty afterwards,
  // it means that no answer came.
  auto head = std::make_shared<std::optional<base::HttpResponseHead>>();
  base::HttpClient::HeadCallback on_head = [head](const base::HttpResponseHead& h) {
    *head = h;
    // Ends the request at the head, which is why no chunk callback is passed below.
    return false;
  };
  const base::HttpClient client = artefact_client(env, false);
  auto request = base::HttpRequest::get(std::move(url));
  request.bearer(token);
  auto sending = client.async_send_streamed(std::move(request), base::HttpClient::ChunkCallback(), std::move(on_head));
  auto sent = co_await std::move(sending);
  // The head decides, not `sent`: the request was cut short on purpose, so its result says nothing
  // about the link.
  if (!*head) co_return fail<std::string>(kNetworkError);
  (void)sent;
  auto link = judge_link_answer(**head, kind);
  if (!link) co_return fail<std::string>(link.error());
  co_return std::move(*link);
}

}  // namespace

// Returns the link the service redirects to, without fetching it. As in a save, the address is
// judged before the token is requested.
base::Awaitable<std::expected<std::string, std::string>> resolve_artefact_download_url(const ArtefactEnvironment& env,
                                                                                       std::string cdn_base,
                                                                                       std::string id) {
  auto url = artefact_download_url(cdn_base, id, env.content_hosts);
  if (!url) co_return fail<std::string>(url.error());
  auto asking = env.id_token();
  auto token = co_await std::move(asking);
  if (!token) co_return fail<std::string>(kSignInToDownload);
  auto resolving = resolve_link(env, std::move(*url), std::move(*token), LinkKind::Artefact);
  co_return co_await std::move(resolving);
}

// Works like the artefact lookup, but against the API hosts and with the recording texts of
// judge_link_answer, so a 404 here gives kRecordingAudioGone instead of kFileGone.
base::Awaitable<std::expected<std::string, std::string>> resolve_meeting_audio_url(const ArtefactEnvironment& env,
                                                                                   std::string api_base,
                                                                                   std::string meeting_id,
                                                                                   std::uint32_t segment,
                                                                                   std::string ext) {
  auto url = meeting_audio_resolve_url(api_base, meeting_id, segment, ext, env.api_hosts);
  if (!url) co_return fail<std::string>(url.error());
  auto asking = env.id_token();
  auto token = co_await std::move(asking);
  if (!token) co_return fail<std::string>(kSignInToPlay);
  auto resolving = resolve_link(env, std::move(*url), std::move(*token), LinkKind::MeetingAudio);
  co_return co_await std::move(resolving);
}

}  // namespace zorvi::frontdata
