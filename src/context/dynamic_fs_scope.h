#pragma once
// The file-system service's own scope: what the user picked in a dialog or dropped onto a window.
// Shared by all windows, empty at start, kept in memory only. Picked names are taken literally,
// never as patterns.
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::context {

class DynamicFsScope {
 public:
  // False (and nothing added) for a path that is not absolute.
  bool allow_file(std::string_view path);
  // The folder itself and its direct entries, or every entry at any depth when recursive.
  bool allow_directory(std::string_view path, bool recursive);

  bool allows(std::string_view path) const;

 private:
  enum class Kind { File, Directory, DirectoryRecursive };
  struct Entry {
    std::string path;  // normalised
    Kind kind;
  };
  bool add(std::string_view path, Kind kind);

  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace zorvi::context
