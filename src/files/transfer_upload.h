#pragma once
// files_transfer_upload: one granted file sent in one PUT to a pre-signed address of the
// transfer store, with exactly the integrity headers the store signed. Every check runs before
// anything is sent; the file's size and SHA-256 must still be the signed ones.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/awaitable.h"
#include "base/http_message.h"
#include "base/time.h"
#include "base/url.h"
#include "files/beneath.h"
#include "files/file_access_state.h"
#include "files/file_command_error.h"
#include "files/file_command_input.h"

namespace zorvi::files {

namespace code {
inline constexpr std::string_view kInvalidTransferFile = "INVALID_TRANSFER_FILE";
inline constexpr std::string_view kInvalidUpload = "INVALID_UPLOAD";
inline constexpr std::string_view kUploadExpired = "UPLOAD_EXPIRED";
inline constexpr std::string_view kUploadDestinationNotAllowed = "UPLOAD_DESTINATION_NOT_ALLOWED";
inline constexpr std::string_view kInvalidUploadHeader = "INVALID_UPLOAD_HEADER";
inline constexpr std::string_view kTransferFileChanged = "TRANSFER_FILE_CHANGED";
inline constexpr std::string_view kUploadFailed = "UPLOAD_FAILED";
}  // namespace code

namespace message {
inline constexpr std::string_view kInvalidTransferFile = "The transfer file is invalid.";
inline constexpr std::string_view kExpiryInvalid = "The upload expiry is invalid.";
inline constexpr std::string_view kUploadExpired = "The signed upload has expired.";
inline constexpr std::string_view kExpiryOutsideWindow = "The signed upload expiry is outside the allowed window.";
inline constexpr std::string_view kUploadUrlInvalid = "The upload URL is invalid.";
inline constexpr std::string_view kNotSignedHttps = "The destination is not a valid signed HTTPS upload.";
inline constexpr std::string_view kDestinationNotAllowed = "The upload destination is not the Zorvi transfer store.";
inline constexpr std::string_view kMissingIntegrityHeader = "The signed upload is missing a required integrity header.";
inline constexpr std::string_view kSizeChanged = "The file size changed after transfer preparation.";
inline constexpr std::string_view kCouldNotVerify = "Could not verify the transfer file.";
inline constexpr std::string_view kFileChanged = "The file changed after transfer preparation.";
inline constexpr std::string_view kUploadInitFailed = "Could not initialize the direct upload.";
inline constexpr std::string_view kForbiddenHeader = "The signed upload requested a forbidden header.";
inline constexpr std::string_view kCouldNotOpenTransfer = "Could not open the transfer file.";
inline constexpr std::string_view kUploadFailed = "The direct upload failed.";
inline constexpr std::string_view kUploadStatus = "The direct upload returned HTTP {}.";
}  // namespace message

inline constexpr std::chrono::seconds kUploadExpiryWindow{900};
inline constexpr std::string_view kTransferKeyPrefix = "device-transfers/";
inline constexpr std::size_t kSendReadBytes = 4'096;

// The signed upload headers, in the order their presence is checked.
inline constexpr std::string_view kSignedUploadHeaders[] = {
    "content-type",
    "content-length",
    "x-amz-checksum-sha256",
    "x-amz-meta-transfer_user",
    "x-amz-meta-transfer_expires",
    "x-amz-tagging",
};

struct TransferStore {
  std::string domain;
  std::string production_bucket;
  std::string staging_bucket;
};

struct UploadSettings {
  TransferStore store;
  base::Clock* clock = nullptr;  // the system clock when null
  // A stalled store would otherwise hold the command permit for ever.
  std::chrono::milliseconds time_limit{std::chrono::minutes(15)};
  std::chrono::seconds inactivity_limit{60};
};
// The store of the service hosts, the system clock and the limits above.
UploadSettings default_upload_settings();

bool is_transfer_store_url(const base::Url& url, const TransferStore& store);
bool has_amz_signature(std::string_view query);
bool has_required_header(const std::map<std::string, std::string>& headers, std::string_view name);
std::optional<std::uint64_t> parse_decimal_header(std::optional<std::string_view> value);

// Everything checked and the request built, the body file open; nothing sent yet.
struct PreparedUpload {
  base::HttpRequest request;  // url and headers; the body is attached when sending
  UniqueFd body_file;
  std::uint64_t size = 0;
};
FileResult<PreparedUpload> prepare_upload(const std::vector<FileGrant>& grants, const UploadInput& input,
                                          const ProtectedFolders& protected_folders, const UploadSettings& settings);

// Sends a prepared upload; {sizeBytes, uploaded: true} for a 2xx answer.
base::Awaitable<FileResult<FileJson>> send_prepared_upload(PreparedUpload upload, UploadSettings settings);

// The checks and the open run under a shared hold of the grant list, which is let go before
// the request goes out: a slow store must not keep grant changes waiting.
base::Awaitable<FileResult<FileJson>> upload_transfer_file(std::shared_ptr<FileAccessState> state, UploadInput input,
                                                           UploadSettings settings);
// The same, with the shared hold already taken (before the payload was read).
base::Awaitable<FileResult<FileJson>> upload_transfer_file(std::shared_ptr<FileAccessState> state,
                                                           base::AsyncRwLock::ReadGuard hold, UploadInput input,
                                                           UploadSettings settings);

}  // namespace zorvi::files
