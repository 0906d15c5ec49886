#pragma once
// A writable grant over g, a read-only one over ro, the trash in data/app-file-trash, and a
// rename that can be told to behave as if every folder lay on its own file system.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_fixture.h"
#include "files/restorable_trash.h"

namespace zorvi::files::testing {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string outcome(const FileResult<FileJson>& r) {
  return r ? r->dump() : std::string(r.error().code) + ": " + r.error().message;
}

// Names in a folder, sorted, for "nothing left behind" checks.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline bool same_folder(int a, int b) {
  struct stat sa{}, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

class TrashTree : public FileTree {
 protected:
  std::vector<FileGrant> grants;
  int renames_across = 0;  // renames between two folders that were refused with EXDEV
  RenameSteps cross_device{[this](int from_dir, const char* from, int to_dir, const char* to) {
    if (!same_folder(from_dir, to_dir)) {
      ++renames_across;
      return EXDEV;
    }
    return system_rename_steps().rename(from_dir, from, to_dir, to);
  }};
  TrashContext trash;

  void SetUp() override {
    dir("g");
    dir("ro");
    dir("data");
    grants.push_back(grant_for(temp / "g", true));
    grants.push_back(grant_for(temp / "ro", false));
    trash.trash_dir = temp / "data" / "app-file-trash";
  }
  void use_cross_device() { trash.steps = &cross_device; }

  FileResult<FileJson> remove(const std::string& path, bool recursive = false) {
    return files_delete(trash, grants, DeleteInput{path, recursive}, none);
  }
  FileResult<FileJson> undo(const std::string& token) { return restore_from_trash(trash, grants, token, none); }
  std::filesystem::path token_dir(const std::string& token) { return trash.trash_dir / token; }
};

}  // namespace zorvi::files::testing
