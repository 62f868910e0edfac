// libcurl, opened the first time the HTTP client makes an exchange rather than when the
// process starts (shared_library.h): it and its TLS, LDAP and SSH dependencies are loaded
// only by runs that call out over HTTP.
//
// The transport names this namespace in a using-directive and loads the library before its
// first call (LoadCurlLibrary). The type-checking macros of curl.h expand to calls by the
// functions' own names, so they reach the bound pointers too.
#pragma once

#include <curl/curl.h>

#include "packages/base/error.h"
#include "packages/base/shared_library.h"

namespace pluvo::curllib {

#define PLUVO_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)          \
  X(curl_easy_getinfo)          \
  X(curl_easy_init)             \
  X(curl_easy_setopt)           \
  X(curl_easy_strerror)         \
  X(curl_free)                  \
  X(curl_global_init)           \
  X(curl_multi_add_handle)      \
  X(curl_multi_cleanup)         \
  X(curl_multi_info_read)       \
  X(curl_multi_init)            \
  X(curl_multi_perform)         \
  X(curl_multi_poll)            \
  X(curl_multi_remove_handle)   \
  X(curl_multi_wakeup)          \
  X(curl_slist_append)          \
  X(curl_slist_free_all)        \
  X(curl_url)                   \
  X(curl_url_cleanup)           \
  X(curl_url_get)               \
  X(curl_url_set)

PLUVO_CURL_FUNCTIONS(PLUVO_SHARED_LIBRARY_POINTER)

// Opens the library and binds the functions above, then runs its global initialisation,
// once per process; every call gives the first call's answer.
[[nodiscard]] Error LoadCurlLibrary();

}  // namespace pluvo::curllib
