// OpenSSL: the extra certificates are added to each connection's own store, next to the
// system roots libcurl already loaded there.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "net/tls_roots.h"

namespace mw::net::detail {

struct ExtraRoots::Certs {
  std::vector<X509*> list;  // owned
  ~Certs() {
    for (X509* c : list) X509_free(c);
  }
};

std::shared_ptr<const ExtraRoots::Certs> parse_certs(const std::string& pem) {
  auto certs = std::make_shared<ExtraRoots::Certs>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs->list.push_back(c);
  BIO_free(bio);
  ERR_clear_error();  // the read loop ends on an expected "no start line"
  if (certs->list.empty()) return nullptr;
  return certs;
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
