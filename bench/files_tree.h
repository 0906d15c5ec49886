#pragma once
// The temporary folders the files benchmarks build their trees in, and grants over them.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/file_util.h"
#include "files/beneath.h"
#include "files/grant_store.h"

namespace zorvi::files::bench {

// A new private folder under /tmp named after `prefix`; the caller removes it.
inline std::filesystem::path make_tree_root(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  return ::mkdtemp(pattern.data());
}

// A grant over the existing folder `folder`, as the grant store would record it.
inline FileGrant grant_of(const std::filesystem::path& folder) {
  FileGrant g;
  g.id = "00000000-0000-4000-8000-000000000001";
  g.path = *base::canonical_existing(folder.string());
  struct stat st{};
  ::stat(g.path.c_str(), &st);
  g.identity = identity_of(st);
  return g;
}

}  // namespace zorvi::files::bench
