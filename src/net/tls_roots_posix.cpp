// OpenSSL: the extra certificates are added to each connection's own store, next to the
// system roots libcurl already loaded there.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "net/tls_roots.h"

namespace mw::net::detail {

struct ExtraRoots::Certs {
  std::vector<X509*> list;  // owned
  ~Certs() {
    for (X509* c : list) X509_free(c);
  }
};

ExtraRoots::ExtraRoots() : certs(std::make_unique<Certs>()) {}
ExtraRoots::~ExtraRoots() = default;

std::shared_ptr<const ExtraRoots> load_extra_roots() {
  const char* path = std::getenv("MW_CA_BUNDLE");
  if (!path || !*path) return nullptr;
  struct stat st{};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto roots = std::make_shared<ExtraRoots>();
  if (FILE* f = std::fopen(path, "rb")) {
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) roots->certs->list.push_back(c);
    std::fclose(f);
    ERR_clear_error();  // the read loop ends on an expected "no start line"
  }
  if (roots->certs->list.empty())
    roots->error = std::string("no certificate could be read from MW_CA_BUNDLE file ") + path;
  return roots;
}

namespace {

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* ud) {
  auto* certs = static_cast<const ExtraRoots::Certs*>(ud);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* c : certs->list) X509_STORE_add_cert(store, c);  // a duplicate is harmless
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

void trust_extra_roots(void* easy, const ExtraRoots& roots) {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, roots.certs.get());
}

}  // namespace mw::net::detail
