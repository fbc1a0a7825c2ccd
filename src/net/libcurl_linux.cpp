// The libcurl functions that fetch() calls, and the one libssl function that adds the
// extra trusted roots, forwarded to the libraries loaded on first use. libcurl pulls
// in a large tree (TLS, Kerberos, LDAP, ...) that no start needs: the first outbound
// request pays for it instead. Built on Linux only; other systems link libcurl.
#define CURL_DISABLE_TYPECHECK  // the typed-option macros would rename the definitions below
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdarg>

#include "sys/shared_lib.h"

namespace {

// clang-format off
#define MW_CURL_CALLS(X) \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset)               \
  X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_slist_append)         \
  X(curl_slist_free_all) X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle)    \
  X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll)                        \
  X(curl_multi_info_read) X(curl_multi_strerror)
// clang-format on

MW_SHARED_CALLS(MW_CURL_CALLS, "libcurl.so.4")

}  // namespace

CURLcode curl_global_init(long flags) { return lib().curl_global_init(flags); }
CURL* curl_easy_init() { return lib().curl_easy_init(); }
void curl_easy_cleanup(CURL* h) { lib().curl_easy_cleanup(h); }
void curl_easy_reset(CURL* h) { lib().curl_easy_reset(h); }
const char* curl_easy_strerror(CURLcode code) { return lib().curl_easy_strerror(code); }
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return lib().curl_slist_append(list, text);
}
void curl_slist_free_all(curl_slist* list) { lib().curl_slist_free_all(list); }
CURLM* curl_multi_init() { return lib().curl_multi_init(); }
CURLMcode curl_multi_cleanup(CURLM* m) { return lib().curl_multi_cleanup(m); }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return lib().curl_multi_add_handle(m, h); }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return lib().curl_multi_remove_handle(m, h);
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return lib().curl_multi_perform(m, running);
}
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n, int timeout_ms,
                          int* ready) {
  return lib().curl_multi_poll(m, extra, n, timeout_ms, ready);
}
CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return lib().curl_multi_info_read(m, left); }
const char* curl_multi_strerror(CURLMcode code) { return lib().curl_multi_strerror(code); }

// The option's number tells the type of its value (libcurl's own rule): a long, a
// pointer to data, a function, a curl_off_t, or a blob.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const Calls& c = lib();
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c.curl_easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = c.curl_easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = c.curl_easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = c.curl_easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = c.curl_easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is written through a pointer the caller passes.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const Calls& c = lib();
  va_list ap;
  va_start(ap, info);
  CURLcode rc = c.curl_easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

// Called only inside a TLS transfer, when libcurl has already brought libssl in.
X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* ctx) {
  static mw::SharedLib lib("libssl.so.3");
  static auto* real =
      reinterpret_cast<decltype(&::SSL_CTX_get_cert_store)>(lib.symbol("SSL_CTX_get_cert_store"));
  return real(ctx);
}
