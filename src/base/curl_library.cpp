#include "base/curl_library.h"

#include "base/shared_library.h"

namespace zorvi::base::http_detail {

namespace {

const LoadedLibrary<CurlLibrary>& loaded() {
  static const auto* once = new LoadedLibrary<CurlLibrary>("libcurl.so.4", [](SharedLibrary& library, CurlLibrary& f) {
    library.bind("curl_global_init", f.global_init);
    library.bind("curl_easy_init", f.easy_init);
    library.bind("curl_easy_cleanup", f.easy_cleanup);
    library.bind("curl_easy_setopt", f.easy_setopt);
    library.bind("curl_easy_getinfo", f.easy_getinfo);
    library.bind("curl_easy_perform", f.easy_perform);
    library.bind("curl_easy_strerror", f.easy_strerror);
    library.bind("curl_easy_pause", f.easy_pause);
    library.bind("curl_slist_append", f.slist_append);
    library.bind("curl_slist_free_all", f.slist_free_all);
    library.bind("curl_multi_init", f.multi_init);
    library.bind("curl_multi_setopt", f.multi_setopt);
    library.bind("curl_multi_socket_action", f.multi_socket_action);
    library.bind("curl_multi_info_read", f.multi_info_read);
    library.bind("curl_multi_add_handle", f.multi_add_handle);
    library.bind("curl_multi_remove_handle", f.multi_remove_handle);
  });
  return *once;
}

}  // namespace

const CurlLibrary* load_curl() { return table_of(loaded()); }

const std::string& curl_load_error() { return loaded().library.error(); }

const CurlLibrary& curl() { return required(loaded()); }

}  // namespace zorvi::base::http_detail
