#pragma once
// File entries, the directory reader shared by listing and search, page cursors, and one page
// of a granted folder in "name-folded-raw-v2" order.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/beneath.h"
#include "files/file_command_error.h"
#include "files/file_command_input.h"
#include "files/grant_store.h"

namespace zorvi::files {

inline constexpr std::size_t kMaxCursorLength = 2048;
inline constexpr std::uint64_t kMaxListLimit = 200;
inline constexpr std::string_view kListSortTag = "name-folded-raw-v2";

using CancelFlag = std::atomic<bool>;

struct DirectoryItem {
  std::string folded;
  std::string raw;
  unsigned char kind = 0;  // the directory's d_type for the entry (DT_UNKNOWN when it keeps none)
};

bool key_less(const DirectoryItem& a, const DirectoryItem& b);

// "symlink", "directory" or "file" from the item's own mode.
std::string_view entry_type(std::uint32_t mode);

// nullopt when the path is not valid UTF-8 text.
std::optional<FileJson> build_file_entry(std::string_view path, const EntryAttributes& attributes);

struct DirectoryPage {
  std::vector<DirectoryItem> items;  // ascending key order
  bool more = false;                 // an entry after `after` was seen and left out
};

// One enumeration, from the start, of the folder open for reading at `directory_fd`: at most
// `n` items, the smallest keys after `after`.
FileResult<DirectoryPage> read_directory_entries(int directory_fd, const DirectoryItem* after, std::uint64_t n,
                                                 const CancelFlag* cancel);

// The same selection into storage kept from one folder to the next, so a walk over many folders
// allocates nothing per entry once its buffers have grown. One reader per thread.
class DirectoryReader {
 public:
  struct Selection {
    std::span<const DirectoryItem> items;  // ascending key order; valid until the next read
    bool more = false;
  };
  // From the folder's current position to its end; `after` is not one of this reader's items.
  FileResult<Selection> read(int directory_fd, const DirectoryItem* after, std::uint64_t n, const CancelFlag* cancel);

 private:
  // Keeps the `n` smallest of the candidates in use, the largest of them last, and drops the
  // rest; whether it dropped any and kept some.
  bool keep_smallest(std::size_t n);

  std::vector<char> records_ = std::vector<char>(64 * 1024);
  std::vector<DirectoryItem> pool_;   // candidates, each in its own slot; the selection once read
  std::vector<std::uint32_t> slots_;  // every slot of `pool_` once; the first `used_` are in use
  std::size_t used_ = 0;
  // The folded name of the entry being judged: ASCII names (at most NAME_MAX bytes) fold into
  // the array, others into the string.
  char ascii_folded_[256];
  std::string folded_;
};

std::string cursor_binding_digest(const std::vector<std::string_view>& parts);
std::string encode_key_cursor(std::string_view digest, const DirectoryItem& key);
std::string encode_offset_cursor(std::uint64_t offset, std::string_view digest);
FileResult<std::uint64_t> decode_page_cursor(const std::optional<std::string>& cursor, std::string_view digest);

FileResult<FileJson> list_directory_page(const std::vector<FileGrant>& grants, const ListInput& input,
                                         const CancelFlag* cancel, const ProtectedFolders& protected_folders);

}  // namespace zorvi::files
