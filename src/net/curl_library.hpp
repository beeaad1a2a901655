// libcurl, loaded when the first exchange needs it rather than at exec:
// the library and the TLS stack it brings (GnuTLS, libcrypto, p11-kit and
// the rest) cost megabytes in every process, while the program's first
// exchange comes seconds after start, if at all. Only libcurl's headers are
// used at build time, for its types and constants; the functions the client
// calls are looked up once, in the table below.
#pragma once
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#include "base/result.hpp"

namespace talvo::net {

struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned extra_count, int timeout_ms, int* ready);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
};

// The library, loaded and set up (curl_global_init) on the first call, from
// whichever thread makes it; later calls return the same table. An error
// names what is missing when the library or one of its functions cannot be
// found; it is the same error on every call.
Result<const CurlLibrary*> curl_library();

}  // namespace talvo::net
