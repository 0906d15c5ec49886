/*
 * Vets one granted file and describes it for a transfer, with the path authorised before anything
 * is opened. The item is first examined through a descriptor that cannot read it, so type and size
 * are settled before any content is touched. It is then opened for reading, compared with what was
 * examined, and hashed from that same descriptor. The media type comes from the name alone; the
 * content is never sniffed.
 */
#include "files/transfer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/utf8.h"
#include "files/path_text.h"

namespace zorvi::files {

namespace {

struct MediaType {
  std::string_view extension;
  std::string_view type;
};
constexpr std::array kMediaTypes{
    MediaType{"md", "text/markdown"},      MediaType{"txt", "text/plain"},       MediaType{"csv", "text/csv"},
    MediaType{"json", "application/json"}, MediaType{"pdf", "application/pdf"},  MediaType{"zip", "application/zip"},
    MediaType{"png", "image/png"},         MediaType{"jpg", "image/jpeg"},       MediaType{"jpeg", "image/jpeg"},
    MediaType{"gif", "image/gif"},         MediaType{"webp", "image/webp"},      MediaType{"svg", "image/svg+xml"},
    MediaType{"mp3", "audio/mpeg"},        MediaType{"wav", "audio/wav"},        MediaType{"mp4", "video/mp4"},
    MediaType{"mov", "video/quicktime"},
};
constexpr std::string_view kOctetStream = "application/octet-stream";

// Trailing slashes go first, so "a/b.txt/" yields "b.txt"; a path made only of slashes yields an
// empty name.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view media_type_for_path(std::string_view path) {
  auto name = last_component(path);
  // The last dot decides: "a.tar.gz" has the extension "gz", which the table lacks, so it falls
  // back to the octet stream.
  auto dot = name.rfind('.');
  // A name whose only dot leads it (".md") has no extension.
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  auto extension = name.substr(dot + 1);
  if (!base::is_valid_utf8(extension)) return kOctetStream;
  std::string lowered(extension);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& entry : kMediaTypes)
    if (entry.extension == lowered) return entry.type;
  return kOctetStream;
}

std::expected<base::Sha256Digest, int> hash_file_sha256(int fd) {
  base::Sha256 digest;
  std::vector<char> buffer(kHashReadBytes, 0);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read delivered no bytes, so repeating it leaves the digest correct.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish();
}

std::expected<ExaminedFile, int> examine_file(const AuthorizedPath& path) {
  // O_PATH gives a descriptor good enough for fstat without opening the item for I/O, so a FIFO
  // cannot block here and no device is started.
  auto item = path.open(O_PATH);
  if (!item) return std::unexpected(item.error());
  struct stat st{};
  if (::fstat(item->get(), &st) != 0) return std::unexpected(errno);
  // Only plain files: a FIFO or a device would block the read or never end it.
  return ExaminedFile{static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode), identity_of(st)};
}

std::expected<UniqueFd, int> open_examined_file(const AuthorizedPath& path, const ExaminedFile& examined) {
  // The path may name something else by now. O_NONBLOCK keeps a FIFO without a writer from hanging
  // the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  auto file = path.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(errno);
  // The check is made on the open descriptor, not on the path, so whatever passes is the very item
  // that later reads will see.
  if (!S_ISREG(st.st_mode) || identity_of(st) != examined.identity) return std::unexpected(ESTALE);
  return std::move(*file);
}

FileResult<FileJson> prepare_transfer_file(const std::vector<FileGrant>& grants, const PathInput& input,
                                           const ProtectedFolders& protected_folders) {
  auto authorized = authorize_path(grants, input.path, Access::Read, ResolveMode::Full, protected_folders);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  auto examined = examine_file(*authorized);
  if (!examined) return file_error(code::kNotFound, message::kFileUnavailable);
  if (!examined->regular) return file_error(code::kNotAFile, message::kNotARegularFile);
  // Checked before hashing, so an oversized file costs no reading: 52,428,800 bytes pass,
  // 52,428,801 do not.
  if (examined->size > kTransferLimitBytes) return file_error(code::kFileTooLarge, message::kTransferTooLarge);
  auto file = open_examined_file(*authorized, *examined);
  if (!file) return file_error(code::kFileIoError, message::kCouldNotOpen);
  auto digest = hash_file_sha256(file->get());
  if (!digest) return file_error(code::kFileIoError, message::kCouldNotHash);

  auto name = final_name(authorized->path);
  FileJson out = FileJson::object();
  // An empty name or one that is not UTF-8 is reported as "file", which keeps the JSON valid text.
  out["fileName"] = !name.empty() && base::is_valid_utf8(name) ? std::string(name) : std::string("file");
  out["mediaType"] = media_type_for_path(authorized->path);
  out["sha256"] = base::to_hex(std::span<const std::uint8_t>(digest->data(), digest->size()));
  out["sizeBytes"] = examined->size;
  return out;
}

}  // namespace zorvi::files
