/*
 * Checks a signed upload request against the file on disk and then streams that file to the store.
 * Preparation authorises the path, tests expiry, address and headers, hashes the content, and ends
 * with a request and an open descriptor. Sending consumes that pair and judges the answer by its
 * status alone. The coroutine on top runs preparation in the blocking pool under the shared grant
 * lock and sends only after releasing it.
 */
#include "files/transfer_upload.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/base64.h"
#include "base/co.h"
#include "base/http_client.h"
#include "base/strcat.h"
#include "base/url_encoding.h"
#include "context/service_hosts.h"
#include "files/path_authorization.h"
#include "files/transfer_file.h"

namespace zorvi::files {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects lowered text, since capitals are refused; empty text is no region, so a host label of
// "s3." followed by nothing fails.
bool is_region(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The map's keys are case-sensitive, so two spellings of a name can coexist; the first in key
// order wins, "Content-Length" before "content-length". The returned view points into the map and
// must not outlive it.
std::optional<std::string_view> first_header_value(const std::map<std::string, std::string>& headers,
                                                   std::string_view name) {
  for (const auto& [key, value] : headers)
    if (base::equals_ignore_ascii_case(key, name)) return value;
  return std::nullopt;
}

bool is_signed_upload_header(std::string_view lowered) {
  return std::find(std::begin(kSignedUploadHeaders), std::end(kSignedUploadHeaders), lowered) !=
         std::end(kSignedUploadHeaders);
}

// A value with CR, LF or NUL could start a header of its own on the wire.
bool is_safe_header_value(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
  // end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Reads the body from the examined file, never more than the length the request announced.
struct BodyStream {
  UniqueFd file;
  std::uint64_t remaining = 0;

  std::optional<std::size_t> read(char* buffer, std::size_t capacity) {
    // With ample capacity and full reads, a 10,000-byte file goes out as 4,096, 4,096 and 1,808
    // bytes. Capping by the remaining count also cuts off anything appended to the file since it
    // was examined.
    std::size_t want = std::min<std::uint64_t>({capacity, kSendReadBytes, remaining});
    // Zero marks the end of the body, while nullopt marks a failure; the two must stay distinct.
    if (want == 0) return 0;
    ssize_t n;
    do {
      n = ::read(file.get(), buffer, want);
    } while (n < 0 && errno == EINTR);
    // A file that shrank cannot fill the announced length: abandon rather than send short.
    if (n <= 0) return std::nullopt;
    remaining -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
};

}  // namespace

UploadSettings default_upload_settings() {
  const auto& hosts = context::service_hosts();
  UploadSettings settings;
  settings.store = {hosts.transfer_store_domain, hosts.production_transfer_bucket, hosts.staging_transfer_bucket};
  return settings;
}

// The bucket is expected as the first path segment, not in the host name. Only the host is lowered
// here, so the configured domain has to be in lower case to match.
bool is_transfer_store_url(const base::Url& url, const TransferStore& store) {
  if (url.host().empty() || store.domain.empty()) return false;
  // Only the store's own https port, written or not (the parsed form drops a written 443).
  if (url.port().has_value()) return false;
  std::string host = ascii_lower(url.host());
  // The leading dot forces the match onto a label boundary; a host that merely ends in the same
  // letters is refused.
  std::string suffix = base::cat(".", store.domain);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  // What precedes the domain must be "s3" or "s3" joined to a region by a dot or a hyphen:
  // "s3.eu-west-1" leaves "eu-west-1" for the region test.
  std::string_view before = std::string_view(host).substr(0, host.size() - suffix.size());
  bool host_ok = before == "s3" || (before.starts_with("s3.") && is_region(before.substr(3))) ||
                 (before.starts_with("s3-") && is_region(before.substr(3)));
  if (!host_ok) return false;
  const auto& segments = url.path_segments();
  if (segments.empty()) return false;
  if (segments[0] != store.production_bucket && segments[0] != store.staging_bucket) return false;
  // The object key is every segment after the bucket, rejoined with slashes, so the prefix is
  // compared with the whole key and not with one segment.
  std::string key;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (i > 1) key += '/';
    key += segments[i];
  }
  return key.size() >= kTransferKeyPrefix.size() && key.starts_with(kTransferKeyPrefix);
}

// Tests presence only: an empty value does not count, and the signature itself is not computed
// here.
bool has_amz_signature(std::string_view query) {
  for (const auto& [name, value] : base::parse_form_urlencoded(query))
    if (base::equals_ignore_ascii_case(name, "X-Amz-Signature") && !value.empty()) return true;
  return false;
}

bool has_required_header(const std::map<std::string, std::string>& headers, std::string_view name) {
  return first_header_value(headers, name).has_value();
}

// One leading plus is accepted, so "+12" gives 12; "++1", " 12" and an empty value give nullopt.
std::optional<std::uint64_t> parse_decimal_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a next digit 5 still fits, exactly UINT64_MAX, while 6 is refused.
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

// The order of the checks decides which error the caller sees, and the cheap ones come before the
// hashing. The one examination at the top supplies the size and identity that the later steps
// compare against.
FileResult<PreparedUpload> prepare_upload(const std::vector<FileGrant>& grants, const UploadInput& input,
                                          const ProtectedFolders& protected_folders, const UploadSettings& settings) {
  auto authorized = authorize_path(grants, input.path, Access::Read, ResolveMode::Full, protected_folders);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  auto examined = examine_file(*authorized);
  if (!examined) return file_error(code::kNotFound, message::kFileUnavailable);
  if (!examined->regular || examined->size > kTransferLimitBytes)
    return file_error(code::kInvalidTransferFile, message::kInvalidTransferFile);
  const std::uint64_t size = examined->size;

  auto expires = base::parse_rfc3339(input.expires_at);
  if (!expires) return file_error(code::kInvalidUpload, message::kExpiryInvalid);
  base::Clock& clock = settings.clock ? *settings.clock : base::SystemClock::instance();
  // The clock is read once so that both limits use the same instant. An expiry equal to now has
  // already expired; one exactly 900 seconds ahead is still accepted.
  auto now = clock.now();
  if (*expires <= now) return file_error(code::kUploadExpired, message::kUploadExpired);
  if (*expires > now + kUploadExpiryWindow) return file_error(code::kInvalidUpload, message::kExpiryOutsideWindow);

  auto url = base::Url::parse(input.upload_url);
  if (!url) return file_error(code::kInvalidUpload, message::kUploadUrlInvalid);
  if (url->scheme() != "https" || !url->username().empty() || !url->password().empty() || url->fragment() ||
      !has_amz_signature(url->query().value_or(std::string_view())))
    return file_error(code::kInvalidUpload, message::kNotSignedHttps);
  if (!is_transfer_store_url(*url, settings.store))
    return file_error(code::kUploadDestinationNotAllowed, message::kDestinationNotAllowed);

  for (auto name : kSignedUploadHeaders)
    if (!has_required_header(input.required_headers, name))
      return file_error(code::kInvalidUploadHeader, message::kMissingIntegrityHeader);
  // An unreadable length is reported like a wrong one, as a changed file.
  auto signed_length = parse_decimal_header(first_header_value(input.required_headers, "content-length"));
  if (!signed_length || *signed_length != size) return file_error(code::kTransferFileChanged, message::kSizeChanged);

  // The dereference relies on the loop above having found this header.
  std::string checksum(*first_header_value(input.required_headers, "x-amz-checksum-sha256"));
  {
    auto file = open_examined_file(*authorized, *examined);
    if (!file) return file_error(code::kFileIoError, message::kCouldNotVerify);
    auto digest = hash_file_sha256(file->get());
    if (!digest) return file_error(code::kFileIoError, message::kCouldNotVerify);
    // The header carries base64 of the 32 raw digest bytes, not the hex form that the prepare
    // command returns.
    if (base::base64_encode(std::span<const std::uint8_t>(digest->data(), digest->size())) != checksum)
      return file_error(code::kTransferFileChanged, message::kFileChanged);
  }

  PreparedUpload upload;
  upload.size = size;
  upload.request = base::HttpRequest::put(url->href());
  upload.request.headers.add("content-length", std::to_string(size));
  // The store receives what it signed and nothing of the client's own choosing.
  upload.request.omit_headers.push_back("Accept");
  for (const auto& [name, value] : input.required_headers) {
    auto lowered = ascii_lower(name);
    // An unlisted header refuses the whole upload instead of being dropped quietly.
    if (!is_signed_upload_header(lowered))
      return file_error(code::kInvalidUploadHeader, message::kForbiddenHeader);
    // Already added above from the examined size; copying it would send the header twice.
    if (lowered == "content-length") continue;
    upload.request.headers.add(name, value);
  }

  // Hashing left its own descriptor at the end of the file, so the body needs a fresh one that
  // starts at offset zero.
  auto body = open_examined_file(*authorized, *examined);
  if (!body) return file_error(code::kFileIoError, message::kCouldNotOpenTransfer);
  for (const auto& [name, value] : upload.request.headers.entries())
    if (!is_safe_header_value(value)) return file_error(code::kUploadFailed, message::kUploadFailed);
  upload.body_file = std::move(*body);
  return upload;
}

base::Awaitable<FileResult<FileJson>> send_prepared_upload(PreparedUpload upload, UploadSettings settings) {
  base::HttpClientOptions options;
  // A redirect could lead to a destination that never passed the store check; unfollowed, a 3xx
  // answer ends as a failure below.
  options.follow_redirects = false;
  options.timeout = settings.time_limit;
  options.inactivity_limit = settings.inactivity_limit;
  base::HttpClient client(std::move(options));

  // Shared ownership lets copies of the callback draw on one descriptor and one remaining count,
  // and keeps the file open while a copy exists.
  auto stream = std::make_shared<BodyStream>(BodyStream{std::move(upload.body_file), upload.size});
  base::HttpRequest request = std::move(upload.request);
  request.body_source = [stream](char* buffer, std::size_t capacity) { return stream->read(buffer, capacity); };
  request.body_source_size = upload.size;

  // The answer's body is never read: the exchange stops once its status is in.
  base::HttpClient::ChunkCallback ignore_body = [](std::string_view) { return false; };
  base::HttpClient::HeadCallback stop_at_head = [](const base::HttpResponseHead&) { return false; };
  auto exchange = client.async_send_streamed(std::move(request), std::move(ignore_body), std::move(stop_at_head));
  auto outcome = co_await std::move(exchange);
  if (!outcome || outcome->head.status == 0) co_return file_error(code::kUploadFailed, message::kUploadFailed);
  int status = outcome->head.status;
  if (status < 200 || status > 299)
    co_return file_error(code::kUploadFailed, base::fmt(message::kUploadStatus, status));
  FileJson out = FileJson::object();
  // The size is still valid here: only the request and the descriptor were moved out of the
  // upload.
  out["sizeBytes"] = upload.size;
  out["uploaded"] = true;
  co_return out;
}

base::Awaitable<FileResult<FileJson>> upload_transfer_file(std::shared_ptr<FileAccessState> state, UploadInput input,
                                                           UploadSettings settings) {
  auto hold = co_await state->grants()->lock.async_lock_shared();
  // Moving the guard passes on the duty to release it; a hold kept in this frame would last until
  // the upload ended.
  auto upload = upload_transfer_file(std::move(state), std::move(hold), std::move(input), std::move(settings));
  co_return co_await std::move(upload);
}

base::Awaitable<FileResult<FileJson>> upload_transfer_file(std::shared_ptr<FileAccessState> state,
                                                           base::AsyncRwLock::ReadGuard hold, UploadInput input,
                                                           UploadSettings settings) {
  // These references reach into shared state and are meant for use only while the hold lasts.
  const auto& grants = state->grants()->store.grants;
  const auto& protected_folders = state->protected_folders();
  // Hashing up to 50 MiB is file work: it goes to the blocking pool while this task holds the lock.
  auto check = base::run_blocking([&] { return prepare_upload(grants, input, protected_folders, settings); });
  // The closure borrows locals by reference, so this frame must wait here until the check is done
  // with them.
  auto prepared = co_await std::move(check);
  // The prepared upload owns its request and descriptor, so nothing after this point needs the
  // grants.
  hold.unlock();
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto send = send_prepared_upload(std::move(*prepared), std::move(settings));
  co_return co_await std::move(send);
}

}  // namespace zorvi::files
