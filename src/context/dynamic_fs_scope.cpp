/*
 * Keeps a growing list of picked paths and answers whether a given path falls under one of them.
 * Adding and asking both normalise first, so entries and queries can be compared as plain text.
 * Adding takes the lock exclusively, while lookups share it.
 */
#include "context/dynamic_fs_scope.h"

#include <mutex>

#include "context/scope_check.h"

namespace zorvi::context {

bool DynamicFsScope::add(std::string_view path, Kind kind) {
  std::optional<std::string> normalized = normalize_absolute_path(path);
  if (!normalized) return false;
  std::unique_lock lock(mutex_);
  entries_.push_back(Entry{std::move(*normalized), kind});
  return true;
}

bool DynamicFsScope::allow_file(std::string_view path) { return add(path, Kind::File); }

bool DynamicFsScope::allow_directory(std::string_view path, bool recursive) {
  return add(path, recursive ? Kind::DirectoryRecursive : Kind::Directory);
}

bool DynamicFsScope::allows(std::string_view path) const {
  std::optional<std::string> normalized = normalize_absolute_path(path);
  if (!normalized) return false;
  const std::string& p = *normalized;
  std::shared_lock lock(mutex_);
  for (const Entry& e : entries_) {
    if (p == e.path) return true;
    if (e.kind == Kind::File) continue;
    // Below the folder: "<folder>/..." (the root folder's entries start with "/" alone).
    std::string_view prefix = e.path == "/" ? std::string_view{} : std::string_view(e.path);
    // A "/" must follow the folder, with something after it: "/a/b" covers "/a/b/c" but not
    // "/a/bc". The length test also keeps the index in bounds.
    if (p.size() <= prefix.size() + 1 || !std::string_view(p).starts_with(prefix) || p[prefix.size()] != '/') continue;
    if (e.kind == Kind::DirectoryRecursive) return true;
    // A direct entry has no further slash: below "/a/b", "/a/b/c" passes and "/a/b/c/d" does not.
    if (p.find('/', prefix.size() + 1) == std::string::npos) return true;
  }
  return false;
}

}  // namespace zorvi::context
