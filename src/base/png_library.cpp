/*
 * Loads libpng once, on the first call of any accessor, and answers all later calls from that
 * single result.
 */
#include "base/png_library.h"

namespace zorvi::base {

namespace {

// Headers of another libpng ABI would not match the library opened below.
static_assert(PNG_LIBPNG_VER_SONUM == 16, "the library name below is libpng 1.6's");

const LoadedLibrary<Png>& loaded() {
  static const auto* once = new LoadedLibrary<Png>("libpng16.so.16", [](SharedLibrary& library, Png& functions) {
    ZORVI_PNG_FUNCTIONS(ZORVI_LIBRARY_BIND)
  });
  return *once;
}

}  // namespace

const Png* load_png() { return table_of(loaded()); }
const std::string& png_load_error() { return loaded().library.error(); }
const Png& png() { return required(loaded()); }

}  // namespace zorvi::base
