#include "files/directory_listing.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "files/name_folding.h"
#include "files/path_authorization.h"
#include "files/path_text.h"

namespace zorvi::files {

namespace {

// Unsigned byte order, inline: names are short, and a library call per comparison costs more
// than the comparison itself.
inline int compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

inline int compare_key(std::string_view folded, std::string_view raw, const DirectoryItem& key) {
  int c = compare_bytes(folded, key.folded);
  return c != 0 ? c : compare_bytes(raw, key.raw);
}

bool cancelled(const CancelFlag* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

std::unexpected<FileCommandError> cancel_error() {
  return file_error(code::kFileCommandCancelled, message::kCancelled);
}

FileJson time_value(std::int64_t ns) {
  if (ns < 0) return nullptr;
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

// `path` is valid UTF-8 and `name` its last component.
FileJson entry_json(std::string path, std::string_view name, const EntryAttributes& attributes) {
  FileJson entry = FileJson::object();
  // Inserted in key order, each at the end.
  auto& fields = entry.get_ref<FileJson::object_t&>();
  fields.emplace_hint(fields.end(), "createdAt",
                      attributes.created_ns ? time_value(*attributes.created_ns) : FileJson(nullptr));
  fields.emplace_hint(fields.end(), "modifiedAt", time_value(attributes.modified_ns));
  fields.emplace_hint(fields.end(), "name", std::string(name));
  fields.emplace_hint(fields.end(), "path", std::move(path));
  fields.emplace_hint(fields.end(), "sizeBytes", attributes.size);
  fields.emplace_hint(fields.end(), "type", std::string(entry_type(attributes.mode)));
  return entry;
}

}  // namespace

bool key_less(const DirectoryItem& a, const DirectoryItem& b) { return compare_key(a.folded, a.raw, b) < 0; }

std::string_view entry_type(std::uint32_t mode) {
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISDIR(mode)) return "directory";
  return "file";
}

std::optional<FileJson> build_file_entry(std::string_view path, const EntryAttributes& attributes) {
  if (!base::is_valid_utf8(path)) return std::nullopt;
  return entry_json(std::string(path), final_name(path), attributes);
}

namespace {

// One pass from the start, straight from the kernel's records: no stream, no second open. The
// selection lives in the thread's reader, whose buffers serve every page the thread lists.
FileResult<DirectoryReader::Selection> read_from_start(int directory_fd, const DirectoryItem* after, std::uint64_t n,
                                                       const CancelFlag* cancel) {
  if (::lseek(directory_fd, 0, SEEK_SET) < 0) return file_error(code::kFileIoError, message::kCouldNotReadDirectory);
  thread_local DirectoryReader reader;
  return reader.read(directory_fd, after, n, cancel);
}

}  // namespace

FileResult<DirectoryPage> read_directory_entries(int directory_fd, const DirectoryItem* after, std::uint64_t n,
                                                 const CancelFlag* cancel) {
  auto selection = read_from_start(directory_fd, after, n, cancel);
  if (!selection) return std::unexpected(std::move(selection.error()));
  DirectoryPage page;
  page.items.assign(selection->items.begin(), selection->items.end());
  page.more = selection->more;
  return page;
}

namespace {

// The record's name ends with a NUL in its last eight bytes: every record is padded to eight,
// and the shortest is 24 bytes. Those eight bytes are read as one word, the ones before the name
// (in the shortest records) counted as not zero; the first byte in memory is the lowest.
std::size_t name_length(const struct dirent64* entry) {
  constexpr std::size_t kNameAt = offsetof(struct dirent64, d_name);
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  if (std::endian::native != std::endian::little || entry->d_reclen < kNameAt + 5) return std::strlen(entry->d_name);
  const std::size_t tail = static_cast<std::size_t>(entry->d_reclen) - 8;
  std::uint64_t word;
  std::memcpy(&word, reinterpret_cast<const char*>(entry) + tail, 8);
  if (tail < kNameAt) word |= (std::uint64_t{1} << (8 * (kNameAt - tail))) - 1;
  // The lowest flagged byte is the first zero byte (flags above it may be false).
  const std::uint64_t zero = (word - kOnes) & ~word & kHigh;
  if (zero == 0) return std::strlen(entry->d_name);
  return tail + static_cast<std::size_t>(__builtin_ctzll(zero) / 8) - kNameAt;
}

}  // namespace

bool DirectoryReader::keep_smallest(std::size_t n) {
  if (used_ <= n) return false;
  if (n > 0) {
    // Slot numbers move, the candidates stay where they were stored.
    auto first = slots_.begin();
    std::nth_element(first, first + static_cast<std::ptrdiff_t>(n - 1), first + static_cast<std::ptrdiff_t>(used_),
                     [this](std::uint32_t a, std::uint32_t b) { return key_less(pool_[a], pool_[b]); });
  }
  used_ = n;
  return n > 0;
}

FileResult<DirectoryReader::Selection> DirectoryReader::read(int directory_fd, const DirectoryItem* after,
                                                             std::uint64_t n, const CancelFlag* cancel) {
  used_ = 0;
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX / 4));
  // Candidates gather up to twice the page before the smallest are kept: the memory stays
  // bounded by the page, whatever the folder holds, at a linear cost. Once a page is kept, an
  // entry above its largest key cannot be on it.
  const std::size_t gather = std::max<std::size_t>(2 * keep, 64);
  bool full = false;       // the first `keep` slots hold the smallest so far, the largest last
  std::uint64_t seen = 0;  // entries after `after`
  bool first = true;
  while (true) {
    if (cancelled(cancel)) return cancel_error();
    long got = ::syscall(SYS_getdents64, directory_fd, records_.data(), records_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      if (first) return file_error(code::kFileIoError, message::kCouldNotReadDirectory);
      break;
    }
    first = false;
    if (got == 0) break;
    for (long offset = 0; offset < got;) {
      auto* entry = reinterpret_cast<const struct dirent64*>(records_.data() + offset);
      offset += entry->d_reclen;
      if (cancelled(cancel)) return cancel_error();
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      // Judged against the bounds from a scratch fold: only a candidate is stored.
      const std::string_view raw(name, name_length(entry));
      std::string_view folded;
      if (raw.size() <= sizeof ascii_folded_ && fold_ascii(raw, ascii_folded_)) {
        folded = std::string_view(ascii_folded_, raw.size());
      } else {
        fold_into_name(raw, folded_);
        folded = folded_;
      }
      if (after && compare_key(folded, raw, *after) <= 0) continue;
      ++seen;
      if (full && compare_key(folded, raw, pool_[slots_[keep - 1]]) >= 0) continue;
      if (used_ == slots_.size()) {
        slots_.push_back(static_cast<std::uint32_t>(pool_.size()));
        pool_.emplace_back();
      }
      DirectoryItem& item = pool_[slots_[used_]];
      item.folded.assign(folded);
      item.raw.assign(raw);
      item.kind = entry->d_type;
      if (++used_ >= gather) full = keep_smallest(keep);
    }
  }
  if (cancelled(cancel)) return cancel_error();
  keep_smallest(keep);
  auto in_use = slots_.begin() + static_cast<std::ptrdiff_t>(used_);
  std::sort(slots_.begin(), in_use, [this](std::uint32_t a, std::uint32_t b) { return key_less(pool_[a], pool_[b]); });
  // The selection moves into slot order, one cycle of the permutation at a time. Only cycles
  // through the selection move: the slots past it stay a permutation of the rest, and a large
  // folder once read costs nothing to the small ones after it.
  for (std::size_t i = 0; i < used_; ++i) {
    if (slots_[i] == i) continue;
    DirectoryItem held = std::move(pool_[i]);
    std::size_t j = i;
    while (slots_[j] != i) {
      const std::size_t k = slots_[j];
      pool_[j] = std::move(pool_[k]);
      slots_[j] = static_cast<std::uint32_t>(j);
      j = k;
    }
    pool_[j] = std::move(held);
    slots_[j] = static_cast<std::uint32_t>(j);
  }
  return Selection{std::span<const DirectoryItem>(pool_.data(), used_), seen > keep};
}

std::string cursor_binding_digest(const std::vector<std::string_view>& parts) {
  base::Sha256 hash;
  static const char zero = 0;
  for (auto part : parts) {
    hash.update(part);
    hash.update(std::string_view(&zero, 1));
  }
  auto digest = hash.finish();
  return base::to_hex(digest);
}

std::string encode_key_cursor(std::string_view digest, const DirectoryItem& key) {
  std::string inner = "2:";
  inner += digest;
  inner += ':';
  inner += base::base64url_encode(key.folded);
  inner += ':';
  inner += base::base64url_encode(key.raw);
  return base::base64url_encode(inner);
}

std::string encode_offset_cursor(std::uint64_t offset, std::string_view digest) {
  std::string inner = "1:" + std::to_string(offset) + ":";
  inner += digest;
  return base::base64url_encode(inner);
}

namespace {

std::unexpected<FileCommandError> cursor_error(std::string_view m) { return file_error(code::kInvalidCursor, m); }

// The cursor's inner text: at most kMaxCursorLength bytes, strict base64url, UTF-8.
FileResult<std::string> cursor_text(const std::string& cursor) {
  if (cursor.size() > kMaxCursorLength) return cursor_error(message::kCursorInvalid);
  auto decoded = base::base64url_decode(cursor);
  if (!decoded || !base::is_valid_utf8(*decoded)) return cursor_error(message::kCursorInvalid);
  return std::move(*decoded);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

FileResult<std::uint64_t> decode_offset_text(std::string_view text, std::string_view digest) {
  auto colon = text.find(':');
  std::string_view version = text.substr(0, colon);
  if (version != "1") return cursor_error(message::kCursorVersion);
  if (colon == std::string_view::npos) return cursor_error(message::kCursorInvalid);
  std::string_view rest = text.substr(colon + 1);
  auto second = rest.find(':');
  auto number = parse_decimal(rest.substr(0, second));
  if (!number) return cursor_error(message::kCursorInvalid);
  if (second == std::string_view::npos || rest.substr(second + 1) != digest) return cursor_error(message::kCursorQuery);
  return *number;
}

}  // namespace

FileResult<std::uint64_t> decode_page_cursor(const std::optional<std::string>& cursor, std::string_view digest) {
  if (!cursor) return 0;
  auto text = cursor_text(*cursor);
  if (!text) return std::unexpected(std::move(text.error()));
  return decode_offset_text(*text, digest);
}

FileResult<FileJson> list_directory_page(const std::vector<FileGrant>& grants, const ListInput& input,
                                         const CancelFlag* cancel, const ProtectedFolders& protected_folders) {
  if (input.limit < 1 || input.limit > kMaxListLimit) return file_error(code::kInvalidLimit, message::kListLimit);
  auto authorized = authorize_path(grants, input.path, Access::Read, ResolveMode::Full, protected_folders);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  auto directory = authorized->open(O_PATH);
  if (!directory) return file_error(code::kNotFound, message::kDirectoryUnavailable);
  struct stat st{};
  if (::fstat(directory->get(), &st) != 0) return file_error(code::kNotFound, message::kDirectoryUnavailable);
  if (!S_ISDIR(st.st_mode)) return file_error(code::kNotADirectory, message::kNotADirectory);

  const std::string& dir_path = authorized->path;
  std::string dir_text = base::utf8_lossy(dir_path);
  std::string key_digest = cursor_binding_digest({"list", kListSortTag, dir_text});
  std::string offset_digest = cursor_binding_digest({"list", dir_text});

  // The cursor is judged before the folder is read: a bad cursor is INVALID_CURSOR whatever the
  // folder would have answered.
  std::optional<DirectoryItem> start;
  std::uint64_t remaining = 0;
  if (input.cursor) {
    auto text = cursor_text(*input.cursor);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->starts_with("2:")) {
      std::string_view rest = std::string_view(*text).substr(2);
      auto c1 = rest.find(':');
      if (rest.substr(0, c1) != key_digest) return cursor_error(message::kCursorDirectory);
      if (c1 == std::string_view::npos) return cursor_error(message::kCursorInvalid);
      rest = rest.substr(c1 + 1);
      auto c2 = rest.find(':');
      if (c2 == std::string_view::npos) return cursor_error(message::kCursorInvalid);
      auto folded = base::base64url_decode(rest.substr(0, c2));
      auto raw = base::base64url_decode(rest.substr(c2 + 1));
      if (!folded || !base::is_valid_utf8(*folded) || !raw || raw->empty()) return cursor_error(message::kCursorInvalid);
      start = DirectoryItem{std::move(*folded), std::move(*raw), 0};
    } else {
      auto offset = decode_offset_text(*text, offset_digest);
      if (!offset) return std::unexpected(std::move(offset.error()));
      remaining = *offset;
    }
  }

  UniqueFd reader(::openat(directory->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!reader) return file_error(code::kFileIoError, message::kCouldNotReadDirectory);
  while (remaining > 0) {
    auto skipped = read_from_start(reader.get(), start ? &*start : nullptr,
                                   std::min<std::uint64_t>(remaining, kMaxListLimit), cancel);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    if (!skipped->more) {
      if (!base::is_valid_utf8(dir_path)) return file_error(code::kFileIoError, message::kWorkerStopped);
      FileJson done = FileJson::object();
      done["entries"] = FileJson::array();
      done["nextCursor"] = nullptr;
      done["path"] = dir_path;
      return done;
    }
    remaining -= skipped->items.size();
    start = skipped->items.back();  // a copy: the next read reuses the reader's items
  }

  auto page = read_from_start(reader.get(), start ? &*start : nullptr, input.limit, cancel);
  if (!page) return std::unexpected(std::move(page.error()));
  if (!base::is_valid_utf8(dir_path)) return file_error(code::kFileIoError, message::kWorkerStopped);

  FileJson entries = FileJson::array();
  auto& list = entries.get_ref<FileJson::array_t&>();
  list.reserve(page->items.size());
  for (const auto& item : page->items) {
    auto attributes = entry_attributes_at(reader.get(), item.raw.c_str(), /*follow=*/false);
    if (!attributes) continue;
    // The folder's path is text, so the entry's path is text when its name is.
    if (!base::is_valid_utf8(item.raw)) return file_error(code::kFileIoError, message::kWorkerStopped);
    list.push_back(entry_json(join_path(dir_path, item.raw), item.raw, *attributes));
  }
  FileJson out = FileJson::object();
  out["entries"] = std::move(entries);
  out["nextCursor"] = (page->more && !page->items.empty()) ? FileJson(encode_key_cursor(key_digest, page->items.back()))
                                                           : FileJson(nullptr);
  out["path"] = dir_path;
  return out;
}

}  // namespace zorvi::files
