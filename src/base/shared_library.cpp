/*
 * Opens a library with dlopen and looks up its functions, keeping the first failure in error_ for
 * the caller to report.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace zorvi::base {

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
  // RTLD_NOW makes unresolved functions fail here rather than at a later call.
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();
    error_ = soname_ + " could not be loaded: " + (reason != nullptr ? reason : "unknown reason");
  }
}

void* SharedLibrary::symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* found = ::dlsym(handle_, name);
  // Later missing names leave the first message in place.
  if (found == nullptr && error_.empty()) error_ = soname_ + " has no " + name;
  return found;
}

void missing_library(const std::string& error) {
  std::fprintf(stderr, "%s\n", error.c_str());
  std::abort();
}

}  // namespace zorvi::base
