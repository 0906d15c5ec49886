#pragma once
// Internal to the HTTP client: libcurl, loaded on the first transfer. Linking it would load it
// and the thirty-odd libraries it stands on (TLS, Kerberos, LDAP, SSH) at every start, which
// costs more than everything else a headless start does before its first answer.
#include <curl/curl.h>

#include <string>

namespace zorvi::base::http_detail {

// Each slot is named without libcurl's "curl_" prefix: curl().easy_setopt(...).
#define ZORVI_CURL_FUNCTIONS(X)                                                                      \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_perform)          \
  X(easy_strerror) X(easy_pause) X(slist_append) X(slist_free_all) X(multi_init) X(multi_setopt)      \
  X(multi_socket_action) X(multi_info_read) X(multi_add_handle) X(multi_remove_handle)
#define ZORVI_CURL_SLOT(name) decltype(&::curl_##name) name = nullptr;
#define ZORVI_CURL_BIND(name) library.bind("curl_" #name, functions.name);

struct CurlLibrary {
  ZORVI_CURL_FUNCTIONS(ZORVI_CURL_SLOT)
};

// Loads the library once; null when it or one of its functions is missing, with the reason in
// `curl_load_error()`. Safe from any thread.
const CurlLibrary* load_curl();
const std::string& curl_load_error();

// The loaded library, for code that only runs once a transfer was prepared (which loaded it).
const CurlLibrary& curl();

}  // namespace zorvi::base::http_detail
