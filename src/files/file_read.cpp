/*
 * Answers questions about single items below the granted folders and returns JSON. Both path-based
 * operations authorize the path first and then work through descriptors opened from that
 * authorization. The text window is read in bytes but cut back to whole UTF-8 characters, so a
 * caller walks through a file by adding `bytesRead` to `offset`, not by adding the size it asked
 * for. Listing the roots touches no file at all and only reports the grants it is given.
 */
#include "files/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/utf8.h"
#include "files/directory_listing.h"
#include "files/path_authorization.h"

namespace zorvi::files {

FileResult<FileJson> stat_file(const std::vector<FileGrant>& grants, const PathInput& input,
                               const ProtectedFolders& protected_folders) {
  auto authorized = authorize_path(grants, input.path, Access::Read, ResolveMode::Full, protected_folders);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  auto parent = authorized->open_parent();
  if (!parent) return file_error(code::kNotFound, message::kPathUnavailable);
  // An empty name means the opened directory is itself the item, so its own descriptor is
  // examined; otherwise the item is looked up by name in its parent.
  auto attributes = parent->name.empty() ? entry_attributes_of(parent->directory.get())
                                         : entry_attributes_at(parent->directory.get(), parent->name.c_str(), false);
  if (!attributes) return file_error(code::kNotFound, message::kPathUnavailable);
  auto entry = build_file_entry(authorized->path, *attributes);
  if (!entry) return file_error(code::kFileIoError, message::kWorkerStopped);
  return std::move(*entry);
}

namespace {

// How many leading bytes are whole UTF-8 characters; nullopt when a sequence is invalid
// anywhere but as the unfinished start of a character at the very end.
std::optional<std::size_t> complete_utf8_prefix(std::string_view bytes) {
  // `i` always stands at the start of a character, so it is the answer both at the end and when
  // the last character is cut off. For the bytes 61 62 63 E2 the lead E2 needs three bytes, only
  // one is there, and the result is 3.
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    std::size_t need;
    // The range allowed for the second byte. Some leads narrow it: E0 and F0 to shut out overlong
    // forms, ED to shut out surrogates, F4 to stay within U+10FFFF. So ED A0 80 is invalid
    // although each byte after the lead looks like a continuation.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead < 0x80) need = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return std::nullopt;
    }
    for (std::size_t k = 1; k < need; ++k) {
      // The end is tested before the next byte is judged: E2 82 at the very end is unfinished,
      // while E2 41 is invalid wherever it stands.
      if (i + k >= bytes.size()) return i;
      unsigned char b = static_cast<unsigned char>(bytes[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return std::nullopt;
    }
    i += need;
  }
  return i;
}

}  // namespace

FileResult<FileJson> read_file_window(const std::vector<FileGrant>& grants, const ReadInput& input,
                                      const ProtectedFolders& protected_folders) {
  if (input.max_bytes == 0 || input.max_bytes > kMaxReadBytes)
    return file_error(code::kInvalidRange, message::kMaxBytesRange);
  auto authorized = authorize_path(grants, input.path, Access::Read, ResolveMode::Full, protected_folders);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // O_PATH gives a descriptor to examine without opening the item for reading, so the kind is
  // known before the real open below.
  auto item = authorized->open(O_PATH);
  if (!item) return file_error(code::kNotFound, message::kFileUnavailable);
  struct stat st{};
  if (::fstat(item->get(), &st) != 0) return file_error(code::kNotFound, message::kFileUnavailable);
  if (!S_ISREG(st.st_mode)) return file_error(code::kNotAFile, message::kNotARegularFile);
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  // Never waits on the open (a FIFO swapped in meanwhile) and reads only the item examined.
  auto file = authorized->open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return file_error(code::kFileIoError, message::kCouldNotOpen);
  struct stat opened{};
  if (::fstat(file->get(), &opened) != 0 || !S_ISREG(opened.st_mode) || identity_of(opened) != identity_of(st))
    return file_error(code::kFileIoError, message::kCouldNotOpen);
  // The bound comes before the cast to `off_t`, which could otherwise turn a huge offset negative.
  // It also keeps `offset + *valid` below from wrapping. An offset past the end is accepted: the
  // read gives nothing and `eof` is true.
  if (input.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(file->get(), static_cast<off_t>(input.offset), SEEK_SET) < 0)
    return file_error(code::kFileIoError, message::kCouldNotSeek);
  std::string buffer(input.max_bytes, '\0');
  ssize_t n;
  do {
    n = ::read(file->get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return file_error(code::kFileIoError, message::kCouldNotRead);
  buffer.resize(static_cast<std::size_t>(n));
  // An offset in the middle of a character starts on a continuation byte, which is invalid as a
  // lead and gives kBinaryFile.
  auto valid = complete_utf8_prefix(buffer);
  if (!valid) return file_error(code::kBinaryFile, message::kNotUtf8);
  buffer.resize(*valid);
  if (!base::is_valid_utf8(authorized->path)) return file_error(code::kFileIoError, message::kWorkerStopped);

  FileJson out = FileJson::object();
  out["bytesRead"] = static_cast<std::uint64_t>(*valid);
  out["content"] = std::move(buffer);
  // Measured with the trimmed length: 3 whole bytes from offset 0 of a 6-byte file give false, and
  // the next window starts at 3.
  out["eof"] = input.offset + *valid >= size;
  out["offset"] = input.offset;
  out["path"] = authorized->path;
  out["sizeBytes"] = size;
  return out;
}

FileJson list_roots(const std::vector<FileGrant>& grants) {
  FileJson roots = FileJson::array();
  for (const auto& grant : grants) {
    FileJson root = FileJson::object();
    root["displayName"] = grant.display_name;
    // A path may hold bytes that are not UTF-8; they are replaced here, so such a path is for
    // showing and may differ from the real one.
    root["path"] = base::utf8_lossy(grant.path);
    root["write"] = grant.write;
    roots.push_back(std::move(root));
  }
  FileJson out = FileJson::object();
  out["roots"] = std::move(roots);
  return out;
}

}  // namespace zorvi::files
