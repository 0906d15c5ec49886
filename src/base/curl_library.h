#pragma once
// Internal to the HTTP client: libcurl, loaded on the first transfer. Linking it would load it
// and the thirty-odd libraries it stands on (TLS, Kerberos, LDAP, SSH) at every start, which
// costs more than everything else a headless start does before its first answer.
#include <curl/curl.h>

#include <string>

namespace zorvi::base::http_detail {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
};

// Loads the library once; null when it or one of its functions is missing, with the reason in
// `curl_load_error()`. Safe from any thread.
const CurlLibrary* load_curl();
const std::string& curl_load_error();

// The loaded library, for code that only runs once a transfer was prepared (which loaded it).
const CurlLibrary& curl();

}  // namespace zorvi::base::http_detail
