/*
 * Loads libcurl at run time and fills a table of pointers to its functions. LoadCurl runs Open
 * once and keeps the outcome, good or bad; Open opens the library and has Resolve look up one
 * function after another. A caller gets the complete table or null, never one with gaps.
 */
#include "base/curl_library.h"

#include <dlfcn.h>

namespace base::http::internal {

namespace {

// `lib` may be used only when `ok` is true; otherwise `why` holds the reason.
struct Loaded {
  CurlLibrary lib{};
  bool ok = false;
  std::string why;
};

// The pointer type comes from the table field passed as `out`. Nothing checks that `name` belongs
// to that field, so the two must be paired with care.
template <class Fn>
bool Resolve(void* handle, const char* name, Fn& out, std::string& why) {
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    why = std::string("libcurl has no ") + name;
    return false;
  }
  out = reinterpret_cast<Fn>(sym);
  return true;
}

Loaded Open() {
  Loaded l;
  // The soname this program was built against (the ABI of the headers above).
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror clears its message when read and may return null, so it is called once and its
    // result tested.
    const char* err = dlerror();
    l.why = std::string("cannot load libcurl: ") + (err != nullptr ? err : "unknown error");
    return l;
  }
  CurlLibrary& c = l.lib;
  std::string& why = l.why;
  // Stops at the first missing function, which leaves its name in `why` and the later fields null.
  l.ok = Resolve(h, "curl_global_init", c.global_init, why) &&
         Resolve(h, "curl_easy_init", c.easy_init, why) &&
         Resolve(h, "curl_easy_cleanup", c.easy_cleanup, why) &&
         Resolve(h, "curl_easy_reset", c.easy_reset, why) &&
         Resolve(h, "curl_easy_setopt", c.easy_setopt, why) &&
         Resolve(h, "curl_easy_getinfo", c.easy_getinfo, why) &&
         Resolve(h, "curl_easy_strerror", c.easy_strerror, why) &&
         Resolve(h, "curl_multi_init", c.multi_init, why) &&
         Resolve(h, "curl_multi_cleanup", c.multi_cleanup, why) &&
         Resolve(h, "curl_multi_add_handle", c.multi_add_handle, why) &&
         Resolve(h, "curl_multi_remove_handle", c.multi_remove_handle, why) &&
         Resolve(h, "curl_multi_perform", c.multi_perform, why) &&
         Resolve(h, "curl_multi_poll", c.multi_poll, why) &&
         Resolve(h, "curl_multi_wakeup", c.multi_wakeup, why) &&
         Resolve(h, "curl_multi_info_read", c.multi_info_read, why) &&
         Resolve(h, "curl_share_init", c.share_init, why) &&
         Resolve(h, "curl_share_setopt", c.share_setopt, why) &&
         Resolve(h, "curl_slist_append", c.slist_append, why) &&
         Resolve(h, "curl_slist_free_all", c.slist_free_all, why) &&
         Resolve(h, "curl_url", c.url, why) && Resolve(h, "curl_url_cleanup", c.url_cleanup, why) &&
         Resolve(h, "curl_url_get", c.url_get, why) && Resolve(h, "curl_url_set", c.url_set, why) &&
         Resolve(h, "curl_url_strerror", c.url_strerror, why) &&
         Resolve(h, "curl_free", c.free, why);
  // The library stays open for the life of the process, also when a function is missing:
  // nothing it holds is released.
  return l;
}

}  // namespace

const CurlLibrary* LoadCurl(std::string* why) {
  // A failure is kept as well: later calls get the same reason without another attempt.
  static const Loaded* loaded = new Loaded(Open());  // never destroyed: used until exit
  if (!loaded->ok) {
    if (why != nullptr) *why = loaded->why;
    return nullptr;
  }
  return &loaded->lib;
}

}  // namespace base::http::internal
