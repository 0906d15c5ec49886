#include "base/pcre2_library.h"

namespace zorvi::base {

const Pcre2& pcre2() {
  static const auto* loaded = [] {
    auto* out = new LoadedLibrary<Pcre2>("libpcre2-8.so.0");
    SharedLibrary& library = out->library;
    Pcre2& functions = out->functions;
    ZORVI_PCRE2_FUNCTIONS(ZORVI_LIBRARY_BIND)
    return out;
  }();
  return required(*loaded);
}

}  // namespace zorvi::base
