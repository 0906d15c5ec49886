/*
 * Walks the chosen folders depth first, collects the entries whose name or text matches, then
 * sorts them and cuts out one page. `search_files` settles the roots and checks the cursor, `Walk`
 * gathers the hits, and only the hits on the page become JSON. No state is kept between pages:
 * each request repeats the whole walk, and the cursor holds just a position in the sorted list, so
 * changes on disk between two requests can shift the results. The limits on visits and content are
 * shared by all roots of a search.
 */
#include "files/file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "files/name_folding.h"
#include "files/name_pattern.h"
#include "files/path_authorization.h"
#include "files/path_text.h"

namespace zorvi::files {

namespace {

// `grant` points into the caller's list of grants, which must stay unchanged until the walk is
// over. When a whole grant is searched, `path` equals `grant_root` and `relative` is empty.
struct SearchRoot {
  std::string path;              // where the walk starts
  const FileGrant* grant = nullptr;
  std::string grant_root;        // the grant's folder, opened by descriptor
  std::string relative;          // `path` below it
};

struct PendingDirectory {
  std::string path;
  // The folder that holds it, kept open while any of its subfolders wait, so each is opened by
  // its own name instead of again from the grant's folder; none for where a walk starts.
  std::shared_ptr<const UniqueFd> parent;
  std::string name;  // in `parent`; for a start, the path below the root's grant folder
  // 0 for a start and one more for each level; a folder deeper than kMaxSearchDepth is not opened.
  std::uint64_t depth = 0;
};

// A result as the walk finds it; only the page's results are made into JSON.
struct Hit {
  // The sort key, made once per hit so that sorting folds nothing again.
  std::string folded_path;
  std::string path;
  std::size_t name_at = 0;  // where the name starts in `path`
  std::uint32_t mode = 0;
  bool on_name = false;

  FileJson json() const {
    FileJson result = FileJson::object();
    // An entry that matches both ways is reported as "name"; "content" means that the name did not
    // match.
    result["matchedOn"] = on_name ? "name" : "content";
    result["name"] = path.substr(name_at);
    result["path"] = path;
    result["type"] = std::string(entry_type(mode));
    return result;
  }
};

// A null flag means the search cannot be cancelled. Relaxed order is enough, since no other data
// is read on the strength of the flag.
bool cancelled(const CancelFlag* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// A regular file opened for its content without waiting (a FIFO never blocks the open) and
// without following a link; its size from the open file.
struct ContentFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

std::optional<ContentFile> open_content(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The descriptor gets its owner before the checks, so the early return below closes it.
  ContentFile file{UniqueFd(fd), 0};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// Into `buffer`, which only ever grows, so a walk fills no fresh memory per file.
std::optional<std::string_view> read_content(const ContentFile& file, std::string& buffer) {
  // The size is held to kMaxContentFileBytes by the caller, which bounds this buffer. The returned
  // view points into it and lasts only until the next call.
  if (buffer.size() < file.size) buffer.resize(file.size);
  std::size_t filled = 0;
  while (filled < file.size) {
    ssize_t n = ::read(file.fd.get(), buffer.data() + filled, file.size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The file became shorter since its size was taken. The view then ends at `filled`, which
    // keeps out bytes left over from an earlier file.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer.data(), filled);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether ASCII `text` holds the already folded `needle` once folded itself, without making the
// folded copy. ASCII folds to ASCII only, so a needle with other characters is never found.
bool ascii_folded_contains(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size() || !base::is_ascii(needle)) return false;
  const char lower = needle[0];
  const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 32) : lower;
  const char* p = text.data();
  // The needle is no longer than the text, so there is at least one start. `last` doubles as the
  // mark for "not found", because no valid start lies there.
  const char* const last = text.data() + (text.size() - needle.size()) + 1;  // past the last start
  const char* next_lower = nullptr;
  const char* next_upper = nullptr;
  auto find = [&](char c) {
    const void* at = std::memchr(p, c, static_cast<std::size_t>(last - p));
    return at != nullptr ? static_cast<const char*>(at) : last;
  };
  // Tries each place where the first letter occurs in either case. For the needle "ab" in "Xa aB",
  // the "a" at 1 fails on the space; the search goes on from 2, finds the "a" at 3, and "B" folds
  // to "b", which is a match.
  while (p < last) {
    // A candidate is looked up again only once `p` has passed it. A letter that is not found stays
    // at `last`, so a text without capitals is scanned for the capital just once instead of after
    // every failed try.
    if (next_lower == nullptr || next_lower < p) next_lower = find(lower);
    if (upper == lower) {
      next_upper = next_lower;
    } else if (next_upper == nullptr || next_upper < p) {
      next_upper = find(upper);
    }
    const char* at = std::min(next_lower, next_upper);
    if (at >= last) return false;
    std::size_t k = 1;
    while (k < needle.size() && ascii_lower(at[k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
    p = at + 1;
  }
  return false;
}

// The state of one search across all its roots. It keeps a reference to the pattern and a pointer
// to the cancel flag, so both must outlive it. Counters are never reset between roots, and the
// buffers are reused from file to file.
class Walk {
 public:
  Walk(const NamePattern& pattern, std::string_view query, bool wildcard, const CancelFlag* cancel)
      : pattern_(pattern), folded_query_(fold_text(query)), wildcard_(wildcard), cancel_(cancel) {}

  // A root that cannot be opened is skipped, not reported. An error ends the whole search: hits
  // gathered so far are not returned.
  FileResult<void> run(const std::vector<SearchRoot>& roots) {
    for (const auto& root : roots) {
      if (visited_ >= kMaxSearchVisits) break;
      auto root_fd = open_grant_root(*root.grant, root.grant_root);
      if (!root_fd) continue;
      stack_.clear();
      stack_.push_back({root.path, nullptr, root.relative, 0});
      if (auto r = walk_root(root_fd->get()); !r) return r;
    }
    return {};
  }

  // True when a limit may have hidden results: a folder too deep, a file the content budget could
  // not cover, or the visits used up, even if the last entry was exactly the 20'000th. A file
  // above kMaxContentFileBytes does not count.
  bool truncated() const { return deep_ || starved_ || visited_ >= kMaxSearchVisits; }
  std::vector<Hit>& hits() { return hits_; }

 private:
  // Works off the stack from its end, so the folder found last is read first. This order decides
  // which entries fall within the visit limit, but not how the hits are sorted.
  FileResult<void> walk_root(int root_fd) {
    while (!stack_.empty()) {
      PendingDirectory dir = std::move(stack_.back());
      stack_.pop_back();
      if (cancelled(cancel_)) return file_error(code::kFileCommandCancelled, message::kCancelled);
      // Needed before the read below as well: the room left is kMaxSearchVisits minus `visited_`,
      // which would be 0 or wrap around without this test.
      if (visited_ >= kMaxSearchVisits) {
        stack_.clear();
        return {};
      }
      if (dir.depth > kMaxSearchDepth) {
        deep_ = true;
        continue;
      }
      auto fd = open_beneath(dir.parent ? dir.parent->get() : root_fd, dir.name, O_RDONLY | O_DIRECTORY);
      if (!fd) continue;
      // Shared with each subfolder put on the stack, so the descriptor closes once the last of
      // them has been taken off and dealt with.
      auto self = std::make_shared<const UniqueFd>(std::move(*fd));
      // Freshly opened, so at its start already.
      auto page = reader_.read(self->get(), nullptr, kMaxSearchVisits - visited_, cancel_);
      if (!page) {
        if (cancelled(cancel_)) return file_error(code::kFileCommandCancelled, message::kCancelled);
        // An unreadable folder is passed over; only a cancellation turns a failed read into an
        // error.
        continue;
      }
      for (const auto& item : page->items)
        if (auto r = examine(self, dir, item); !r) return r;
    }
    return {};
  }

  FileResult<void> examine(const std::shared_ptr<const UniqueFd>& folder, const PendingDirectory& dir,
                           const DirectoryItem& item) {
    const int dirfd = folder->get();
    if (cancelled(cancel_)) return file_error(code::kFileCommandCancelled, message::kCancelled);
    ++visited_;
    // The entry's kind comes with the listing; its size only when its content may be read.
    std::uint32_t mode = 0;
    std::optional<ContentFile> content_file;
    bool known = false;
    switch (item.kind) {
      case DT_DIR: mode = S_IFDIR; known = true; break;
      case DT_LNK: mode = S_IFLNK; known = true; break;
      case DT_REG:
        mode = S_IFREG;
        // With a wildcard only names are compared, so the listed kind is enough and the file is
        // not opened.
        known = wildcard_;
        // The content is wanted: the open file tells its kind and size in one step.
        if (!wildcard_ && (content_file = open_content(dirfd, item.raw))) known = true;
        break;
      case DT_UNKNOWN: break;
      default: mode = S_IFIFO; known = true; break;  // FIFOs, sockets, devices: never read
    }
    // Reached for a kind the listing did not give and for a regular file that could not be opened.
    // The latter can still match by name, so its attributes are asked for instead; an entry
    // without attributes is dropped.
    if (!known) {
      auto attributes = entry_attributes_at(dirfd, item.raw.c_str(), /*follow=*/false);
      if (!attributes) return {};
      mode = attributes->mode;
      if (!wildcard_ && S_ISREG(mode)) content_file = open_content(dirfd, item.raw);
    }
    std::string lossy;
    std::string_view name = item.raw;
    // Matching works on a repaired copy of the name, while paths and opens keep the raw bytes,
    // since the repaired name need not exist on disk.
    if (!base::is_valid_utf8(name)) name = lossy = base::utf8_lossy(item.raw);
    bool name_match;
    if (wildcard_) {
      name_match = pattern_.matches(name);
    } else {
      name_match = std::string_view(item.folded).find(folded_query_) != std::string_view::npos || pattern_.matches(name);
    }
    bool content_match = false;
    if (content_file && content_file->size <= kMaxContentFileBytes) {
      // A file that does not fit is skipped, but smaller ones after it may still be read. With
      // 100'000 bytes left, a file of 150'000 sets `starved_`; a later one of 40'000 is read and
      // leaves 60'000.
      if (content_file->size > budget_) {
        starved_ = true;
      } else {
        budget_ -= content_file->size;
        if (auto content = read_content(*content_file, buffer_)) {
          // Pure ASCII is searched in place, without a folded copy. Other text needs checking only
          // after the ASCII prefix, then is folded whole into `scratch_`. Content that is not
          // valid UTF-8 never matches.
          std::size_t ascii = base::ascii_prefix_length(*content);
          if (ascii == content->size()) {
            content_match = ascii_folded_contains(*content, folded_query_);
          } else if (base::is_valid_utf8(content->substr(ascii))) {
            fold_into(*content, scratch_);
            content_match = scratch_.find(folded_query_) != std::string::npos;
          }
        }
      }
    }
    // A folder goes on even without a match, because entries below it may match.
    if (!name_match && !content_match && !S_ISDIR(mode)) return {};
    std::string path = join_path(dir.path, item.raw);
    if (name_match || content_match) {
      if (!base::is_valid_utf8(path)) return file_error(code::kFileIoError, message::kWorkerStopped);
      // A valid path has a valid name: the name is its last `item.raw.size()` bytes.
      std::size_t name_at = path.size() - item.raw.size();
      std::string folded = fold_text(path);
      // Anything but a folder ends here, so its path can be moved into the hit. A folder's path is
      // copied instead, as the stack entry below still needs it.
      if (!S_ISDIR(mode)) {
        hits_.push_back({std::move(folded), std::move(path), name_at, mode, name_match});
        return {};
      }
      hits_.push_back({std::move(folded), path, name_at, mode, name_match});
    }
    stack_.push_back({std::move(path), folder, item.raw, dir.depth + 1});
    return {};
  }

  const NamePattern& pattern_;
  std::string folded_query_;
  bool wildcard_;
  const CancelFlag* cancel_;
  std::vector<PendingDirectory> stack_;
  std::vector<Hit> hits_;
  DirectoryReader reader_;
  std::string buffer_;
  std::string scratch_;
  std::uint64_t visited_ = 0;
  std::uint64_t budget_ = kContentBudgetBytes;
  bool deep_ = false;
  bool starved_ = false;
};

}  // namespace

FileResult<FileJson> search_files(const std::vector<FileGrant>& grants, const SearchInput& input,
                                  const CancelFlag* cancel, const ProtectedFolders& protected_folders) {
  if (input.limit < 1 || input.limit > kMaxSearchLimit) return file_error(code::kInvalidLimit, message::kSearchLimit);
  auto pattern = compile_name_pattern(input.query);
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  // Decides the kind of search: with "*" or "?" only names are matched against the pattern;
  // without them the query is also looked for inside names and file contents.
  bool wildcard = input.query.find_first_of("*?") != std::string::npos;

  std::vector<SearchRoot> roots;
  if (input.path) {
    auto authorized = authorize_path(grants, *input.path, Access::Read, ResolveMode::Full, protected_folders);
    if (!authorized) return std::unexpected(std::move(authorized.error()));
    roots.push_back({authorized->path, authorized->grant, authorized->root, authorized->relative});
  } else {
    for (const auto& grant : grants)
      if (auto root = current_grant_root(grant, protected_folders)) roots.push_back({*root, &grant, *root, ""});
  }
  // Sorting by component puts a folder directly before all that lies below it. Plain byte order
  // would give "/a", "/a-b", "/a/c", and the loop below, which compares only with the last root
  // kept, would miss that "/a/c" lies within "/a" and walk it twice.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const SearchRoot& a, const SearchRoot& b) { return path_component_less(a.path, b.path); });
  std::vector<SearchRoot> kept;
  for (auto& root : roots)
    if (kept.empty() || !path_within(root.path, kept.back().path)) kept.push_back(std::move(root));
  if (kept.empty()) return file_error(code::kNoGrants, message::kNoGrants);

  std::string roots_text;
  for (const auto& root : kept) {
    if (!roots_text.empty()) roots_text += '\n';
    roots_text += base::utf8_lossy(root.path);
  }
  // Ties the cursor to these roots and this query. The limit is left out, so the page size may
  // change from one page to the next. The cursor is checked before the walk, so a bad one costs no
  // walk.
  std::string digest = cursor_binding_digest({"search", roots_text, input.query});
  auto offset = decode_page_cursor(input.cursor, digest);
  if (!offset) return std::unexpected(std::move(offset.error()));

  Walk walk(*pattern, input.query, wildcard, cancel);
  if (auto r = walk.run(kept); !r) return std::unexpected(std::move(r.error()));
  auto& hits = walk.hits();
  // Paths that fold to the same text keep the order in which the walk found them.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.folded_path < b.folded_path; });

  FileJson results = FileJson::array();
  std::uint64_t total = hits.size();
  std::uint64_t end = *offset;
  for (std::uint64_t i = *offset; i < total && i - *offset < input.limit; ++i, ++end) results.push_back(hits[i].json());
  FileJson out = FileJson::object();
  // With 250 hits and a limit of 100, offset 0 ends at 100 and gives a cursor; offset 200 ends at
  // 250, the total, and gives null. An offset at or past the total gives an empty page and null.
  out["nextCursor"] = (*offset < total && end < total) ? FileJson(encode_offset_cursor(end, digest)) : FileJson(nullptr);
  out["query"] = input.query;
  out["results"] = std::move(results);
  out["truncated"] = walk.truncated();
  return out;
}

}  // namespace zorvi::files
