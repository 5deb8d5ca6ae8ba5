// libcurl, opened on first use instead of at program start. Its shared library pulls in some
// thirty more (TLS, Kerberos, LDAP, IDN, compression), whose loading and constructors cost a
// process more start-up time than everything else before the handshake; most processes make
// their first outbound call well after they have started. Internal to the HTTP client.
#pragma once

// The function table below is called through pointers, so the type-checking macros that
// curl.h puts over the functions' names must stay out.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string>

namespace base::http::internal {

// The libcurl functions this program calls.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// Opens libcurl and resolves every function of the table, once per process (the first caller
// does it; concurrent callers wait). Null when the library or one of its functions is missing,
// with the reason in `*why` (which may be null).
const CurlLibrary* LoadCurl(std::string* why);

}  // namespace base::http::internal
