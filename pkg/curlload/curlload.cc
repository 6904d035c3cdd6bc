#include "pkg/curlload/curlload.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

#include "pkg/errors/errorf.h"
#include "pkg/strfmt/strfmt.h"

namespace curlload {

std::string LibraryName = "libcurl.so.4";

namespace {

// Every libcurl function the service calls.
#define CURLLOAD_FUNCTIONS(X)                                                                        \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset) X(curl_easy_perform) \
  X(curl_easy_pause) X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_strerror)                  \
  X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle) X(curl_multi_remove_handle)      \
  X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_info_read) X(curl_multi_setopt)              \
  X(curl_slist_append) X(curl_slist_free_all) X(curl_free)                                           \
  X(curl_url) X(curl_url_cleanup) X(curl_url_set) X(curl_url_get)

struct Api {
#define CURLLOAD_FIELD(name) decltype(&::name) name = nullptr;
  CURLLOAD_FUNCTIONS(CURLLOAD_FIELD)
#undef CURLLOAD_FIELD
};

Api api;  // all set, or all null when loading failed
errors::Error loadError;
std::once_flag loadOnce;

void LoadOnce() {
  // libcurl pulls in librtmp, whose constructor initialises GnuTLS (~1 MiB of touched pages)
  // although our transfers only speak http and https, through OpenSSL. The variable makes that
  // initialisation a no-op; it is set before any of those libraries is mapped. This is the
  // process's only environment change, so no concurrent reader sees a reallocated array freed.
  ::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 1);
  void* h = dlopen(LibraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    loadError = errors::Errorf("cannot load %s: %s", LibraryName, dlerror());
    return;
  }
  Api found;
  std::string missing;
#define CURLLOAD_RESOLVE(name)                                                 \
  found.name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name));           \
  if (!found.name && missing.empty()) missing = #name;
  CURLLOAD_FUNCTIONS(CURLLOAD_RESOLVE)
#undef CURLLOAD_RESOLVE
  if (!missing.empty()) {
    loadError = errors::Errorf("cannot load %s: no function %s", LibraryName, missing);
    dlclose(h);
    return;
  }
  // Initialises TLS among others; done here so that it runs once, before any other call.
  if (CURLcode rc = found.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    loadError = errors::Errorf("cannot initialise %s: %s", LibraryName, found.curl_easy_strerror(rc));
    return;  // the library stays mapped: it may have registered handlers
  }
  api = found;
}

bool Loaded() { return !Load(); }

// The variadic option setters take one value whose type follows from the option's number range.
template <class Fn, class Handle, class Option>
auto ForwardOption(Fn fn, Handle h, Option opt, va_list ap) {
  const long o = static_cast<long>(opt);
  if (o < CURLOPTTYPE_OBJECTPOINT) return fn(h, opt, va_arg(ap, long));
  if (o < CURLOPTTYPE_FUNCTIONPOINT) return fn(h, opt, va_arg(ap, void*));
  if (o < CURLOPTTYPE_OFF_T) return fn(h, opt, va_arg(ap, void (*)()));
  if (o < CURLOPTTYPE_BLOB) return fn(h, opt, va_arg(ap, curl_off_t));
  return fn(h, opt, va_arg(ap, void*));
}

}  // namespace

errors::Error Load() {
  std::call_once(loadOnce, LoadOnce);
  return loadError;
}

}  // namespace curlload

using curlload::api;
using curlload::Loaded;

// The variadic signatures below are libcurl's own: the word before "..." is an enum of int size,
// which clang flags although its promotion changes nothing.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) { return Loaded() ? api.curl_global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init(void) { return Loaded() ? api.curl_easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
  if (Loaded()) api.curl_easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  if (Loaded()) api.curl_easy_reset(h);
}

CURLcode curl_easy_perform(CURL* h) { return Loaded() ? api.curl_easy_perform(h) : CURLE_FAILED_INIT; }

CURLcode curl_easy_pause(CURL* h, int bitmask) { return Loaded() ? api.curl_easy_pause(h, bitmask) : CURLE_FAILED_INIT; }

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!Loaded()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc = curlload::ForwardOption(api.curl_easy_setopt, h, option, ap);
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!Loaded()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = api.curl_easy_getinfo(h, info, va_arg(ap, void*));  // always a pointer to the result
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  return Loaded() ? api.curl_easy_strerror(code) : "libcurl could not be loaded";
}

CURLM* curl_multi_init(void) { return Loaded() ? api.curl_multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* m) { return Loaded() ? api.curl_multi_cleanup(m) : CURLM_BAD_HANDLE; }

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return Loaded() ? api.curl_multi_add_handle(m, h) : CURLM_BAD_HANDLE; }

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return Loaded() ? api.curl_multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return Loaded() ? api.curl_multi_perform(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeoutMs, int* numfds) {
  return Loaded() ? api.curl_multi_poll(m, extra, n, timeoutMs, numfds) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return Loaded() ? api.curl_multi_info_read(m, left) : nullptr; }

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  if (!Loaded()) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc = curlload::ForwardOption(api.curl_multi_setopt, m, option, ap);
  va_end(ap);
  return rc;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  return Loaded() ? api.curl_slist_append(list, s) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (Loaded()) api.curl_slist_free_all(list);
}

void curl_free(void* p) {
  if (Loaded()) api.curl_free(p);
}

CURLU* curl_url(void) { return Loaded() ? api.curl_url() : nullptr; }

void curl_url_cleanup(CURLU* u) {
  if (Loaded()) api.curl_url_cleanup(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return Loaded() ? api.curl_url_set(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return Loaded() ? api.curl_url_get(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

}  // extern "C"
