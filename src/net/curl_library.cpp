#include "net/curl_library.hpp"

#include <dlfcn.h>

#include <string>

namespace talvo::net {
namespace {

// The soname of the library's current ABI (every libcurl since 7.16).
constexpr const char* library_soname = "libcurl.so.4";

struct Loaded {
  CurlLibrary table{};
  std::string error;  // empty when the table is whole
};

template <typename Fn>
bool resolve(void* lib, const char* name, Fn& slot, std::string& error) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    if (error.empty()) error = std::string(library_soname) + " has no function " + name;
    return false;
  }
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

Loaded load() {
  Loaded out;
  // Kept for the life of the process: handles and callbacks may outlive any
  // one caller, and unloading a TLS stack is never safe.
  void* lib = dlopen(library_soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    out.error = std::string("the HTTP client library could not be loaded: ") + (why ? why : library_soname);
    return out;
  }
  CurlLibrary& t = out.table;
  std::string& e = out.error;
  bool ok = resolve(lib, "curl_global_init", t.global_init, e);
  ok = resolve(lib, "curl_easy_init", t.easy_init, e) && ok;
  ok = resolve(lib, "curl_easy_cleanup", t.easy_cleanup, e) && ok;
  ok = resolve(lib, "curl_easy_setopt", t.easy_setopt, e) && ok;
  ok = resolve(lib, "curl_easy_getinfo", t.easy_getinfo, e) && ok;
  ok = resolve(lib, "curl_easy_strerror", t.easy_strerror, e) && ok;
  ok = resolve(lib, "curl_slist_append", t.slist_append, e) && ok;
  ok = resolve(lib, "curl_slist_free_all", t.slist_free_all, e) && ok;
  ok = resolve(lib, "curl_multi_init", t.multi_init, e) && ok;
  ok = resolve(lib, "curl_multi_add_handle", t.multi_add_handle, e) && ok;
  ok = resolve(lib, "curl_multi_remove_handle", t.multi_remove_handle, e) && ok;
  ok = resolve(lib, "curl_multi_perform", t.multi_perform, e) && ok;
  ok = resolve(lib, "curl_multi_poll", t.multi_poll, e) && ok;
  ok = resolve(lib, "curl_multi_wakeup", t.multi_wakeup, e) && ok;
  ok = resolve(lib, "curl_multi_info_read", t.multi_info_read, e) && ok;
  if (!ok) return out;
  if (CURLcode rc = t.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    e = std::string("the HTTP client library could not be set up: ") + t.easy_strerror(rc);
  return out;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  // Never destroyed: the table is read by detached threads until exit.
  static const Loaded* loaded = new Loaded(load());
  if (!loaded->error.empty()) return Error{loaded->error};
  return &loaded->table;
}

}  // namespace talvo::net
