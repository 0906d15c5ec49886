/*
 * Turns a mangled symbol into readable text through libiberty, handing back the input when it
 * cannot be decoded.
 */
#include "diagnostics/symbol_demangle.h"

#include <libiberty/demangle.h>

#include <cstdlib>

namespace zorvi::diag {

std::string demangle_symbol(std::string_view name) {
  std::string mangled(name);
  char* out = cplus_demangle(mangled.c_str(), DMGL_PARAMS | DMGL_ANSI | DMGL_AUTO);
  if (out == nullptr) return mangled;
  std::string result(out);
  // The demangler's result is malloc'd and belongs to the caller.
  std::free(out);
  return result;
}

}  // namespace zorvi::diag
