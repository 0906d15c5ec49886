/*
 * Loads PCRE2 on the first call and returns the same function table ever after.
 */
#include "base/pcre2_library.h"

namespace zorvi::base {

const Pcre2& pcre2() {
  static const auto* loaded = new LoadedLibrary<Pcre2>("libpcre2-8.so.0", [](SharedLibrary& library, Pcre2& functions) {
    ZORVI_PCRE2_FUNCTIONS(ZORVI_LIBRARY_BIND)
  });
  return required(*loaded);
}

}  // namespace zorvi::base
