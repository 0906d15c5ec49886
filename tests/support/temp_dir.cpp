/*
 * Makes a uniquely named folder and removes it with its contents on destruction.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <system_error>

namespace zorvi::testsupport {

TempDir::TempDir() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "zorvi-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, hence the mutable string.
  if (char* made = ::mkdtemp(pattern.data()); made != nullptr) {
    path_ = made;
  } else {
    ADD_FAILURE() << "could not create a temporary folder from " << pattern;
  }
}

TempDir::~TempDir() {
  // Creation failed, so there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zorvi::testsupport
