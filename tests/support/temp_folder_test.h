#pragma once
// The fixture of tests on files: a fresh folder, the umask at 022 for the test's length (so the
// modes it checks do not depend on who runs it), and the looks such tests take at the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zorvi::testsupport {

// The names in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The permission bits of `path`, 0 when it cannot be seen.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class TempFolderTest : public ::testing::Test {
 protected:
  TempFolderTest() : saved_umask_(::umask(022)) {}
  ~TempFolderTest() override { ::umask(saved_umask_); }

  TempDir dir;

 private:
  mode_t saved_umask_;
};

}  // namespace zorvi::testsupport
