/*
 * Binds libcurl's functions into one table on first use and hands out that table or the load
 * error.
 */
#include "base/curl_library.h"

#include "base/shared_library.h"

namespace zorvi::base::http_detail {

namespace {

const LoadedLibrary<CurlLibrary>& loaded() {
  // Never deleted, so the table stays usable even during static destruction.
  static const auto* once = new LoadedLibrary<CurlLibrary>("libcurl.so.4", [](SharedLibrary& library, CurlLibrary& functions) {
    ZORVI_CURL_FUNCTIONS(ZORVI_CURL_BIND)
  });
  return *once;
}

}  // namespace

const CurlLibrary* load_curl() { return table_of(loaded()); }

const std::string& curl_load_error() { return loaded().library.error(); }

const CurlLibrary& curl() { return required(loaded()); }

}  // namespace zorvi::base::http_detail
