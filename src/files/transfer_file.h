#pragma once
// Describing a granted file for a transfer (name, media type, size, SHA-256) and the pieces the
// signed upload shares with it: the size limit, the digest loop and the opening of the file.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "files/beneath.h"
#include "files/file_command_error.h"
#include "files/file_command_input.h"
#include "files/grant_store.h"
#include "files/path_authorization.h"

namespace zorvi::files {

inline constexpr std::uint64_t kTransferLimitBytes = 52'428'800;  // inclusive
inline constexpr std::size_t kHashReadBytes = 65'536;

namespace code {
inline constexpr std::string_view kFileTooLarge = "FILE_TOO_LARGE";
}
namespace message {
inline constexpr std::string_view kTransferTooLarge = "The file exceeds the 50 MiB transfer limit.";
inline constexpr std::string_view kCouldNotHash = "Could not hash the file.";
}  // namespace message

// From the extension of the last component, ASCII case ignored; "application/octet-stream" for
// every name the table does not know. Pure.
std::string_view media_type_for_path(std::string_view path);

// The digest of everything from the descriptor's position to the end of the file; the errno of
// the first failed read.
std::expected<base::Sha256Digest, int> hash_file_sha256(int fd);

// The item at an authorised path, links followed, as it stood when examined.
struct ExaminedFile {
  std::uint64_t size = 0;
  bool regular = false;
  FileIdentity identity;
};
std::expected<ExaminedFile, int> examine_file(const AuthorizedPath& path);

// Opens the examined item for reading, refusing anything that is no longer that same item.
std::expected<UniqueFd, int> open_examined_file(const AuthorizedPath& path, const ExaminedFile& examined);

// files_transfer_prepare: {fileName, mediaType, sha256, sizeBytes}.
FileResult<FileJson> prepare_transfer_file(const std::vector<FileGrant>& grants, const PathInput& input,
                                           const ProtectedFolders& protected_folders);

}  // namespace zorvi::files
