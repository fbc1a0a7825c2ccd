// The libcrypto functions that the agent calls (hashes, HMAC, reading the extra trusted
// roots), forwarded to libcrypto loaded on first use. Relocating it is most of the
// dynamic loader's work at a start that needs none of it: the first request that
// signs, hashes or connects pays for it instead. Built on Linux only; other systems
// link it.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "sys/shared_lib.h"

namespace {

// clang-format off
#define MW_CRYPTO_CALLS(X) \
  X(EVP_Digest) X(EVP_sha256) X(EVP_sha1) X(HMAC) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free)        \
  X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex) X(BIO_new_mem_buf)           \
  X(BIO_free) X(PEM_read_bio_X509) X(X509_free) X(X509_STORE_add_cert) X(ERR_clear_error)
// clang-format on

MW_SHARED_CALLS(MW_CRYPTO_CALLS, "libcrypto.so.3")

}  // namespace

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  return lib().EVP_Digest(data, count, md, size, type, impl);
}
const EVP_MD* EVP_sha256() { return lib().EVP_sha256(); }
const EVP_MD* EVP_sha1() { return lib().EVP_sha1(); }
unsigned char* HMAC(const EVP_MD* md, const void* key, int key_len, const unsigned char* data,
                    size_t data_len, unsigned char* out, unsigned int* out_len) {
  return lib().HMAC(md, key, key_len, data, data_len, out, out_len);
}
EVP_MD_CTX* EVP_MD_CTX_new() { return lib().EVP_MD_CTX_new(); }
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { lib().EVP_MD_CTX_free(ctx); }
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return lib().EVP_DigestInit_ex(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  return lib().EVP_DigestUpdate(ctx, data, count);
}
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  return lib().EVP_DigestFinal_ex(ctx, md, size);
}
BIO* BIO_new_mem_buf(const void* buf, int len) { return lib().BIO_new_mem_buf(buf, len); }
int BIO_free(BIO* bio) { return lib().BIO_free(bio); }
X509* PEM_read_bio_X509(BIO* bio, X509** x, pem_password_cb* cb, void* u) {
  return lib().PEM_read_bio_X509(bio, x, cb, u);
}
void X509_free(X509* cert) { lib().X509_free(cert); }
int X509_STORE_add_cert(X509_STORE* store, X509* cert) {
  return lib().X509_STORE_add_cert(store, cert);
}
void ERR_clear_error() { lib().ERR_clear_error(); }
