#pragma once
// A private tree to grant, and grants made the way a pick makes them.
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/crypto.h"
#include "base/file_util.h"
#include "files/grant_store.h"
#include "support/temp_dir.h"

namespace zorvi::files::testing {

inline FileGrant grant_for(const std::filesystem::path& folder, bool write = false) {
  FileGrant g;
  g.id = base::uuid_v4();
  g.path = *base::canonical_existing(folder.string());
  g.display_name = grant_display_name(g.path);
  g.write = write;
  g.created_at = 1;
  struct stat st{};
  ::stat(g.path.c_str(), &st);
  g.identity = identity_of(st);
  return g;
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs `work` on a thread of its own whose file access is that of an ordinary user, so that the
// permission bits of a folder hold for it even when the tests run as root (the file-system user
// id, and with it the power to override permissions, is the thread's own).
template <class F>
auto as_ordinary_user(F work) {
  using R = std::invoke_result_t<F&>;
  constexpr uid_t kNobody = 65534;
  if constexpr (std::is_void_v<R>) {
    std::thread([&] {
      if (::geteuid() == 0) ::setfsuid(kNobody);
      work();
    }).join();
  } else {
    std::optional<R> out;
    std::thread([&] {
      if (::geteuid() == 0) ::setfsuid(kNobody);
      out.emplace(work());
    }).join();
    return std::move(*out);
  }
}

class FileTree : public ::testing::Test {
 protected:
  testsupport::TempDir temp;
  // The canonical form of the temporary folder, as results carry it.
  std::string root = *base::canonical_existing(temp.path().string());
  std::filesystem::path dir(std::string_view name) {
    auto p = temp.path() / name;
    std::filesystem::create_directories(p);
    return p;
  }
  std::string canon(std::string_view name) { return root + "/" + std::string(name); }
  // The tree, reachable by the user of as_ordinary_user (a temporary folder is private).
  void open_to_others() { std::filesystem::permissions(temp.path(), std::filesystem::perms(0755)); }
  ProtectedFolders none;
};

}  // namespace zorvi::files::testing
