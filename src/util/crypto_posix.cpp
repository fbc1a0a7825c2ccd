// Hashes and HMAC from OpenSSL's libcrypto; randomness straight from the kernel.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <stdexcept>

#include "util/crypto.h"

namespace mw {

namespace {

// Hashes data in one call with algorithm md. The buffer fits any libcrypto digest, and len reports
// the real size: 32 bytes for SHA-256, 20 for SHA-1.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC returns a null pointer on failure, which becomes the exception; out then holds 32 bytes.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    throw std::runtime_error("hmac failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

struct Sha256Hasher::State {
  // The context is created with State and freed with it. A null from EVP_MD_CTX_new is caught by
  // the hasher's constructor before any use.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  // Init binds the context to SHA-256 once. Each update then adds bytes, and finish ends the
  // digest.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("digest failed");
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1)
    throw std::runtime_error("digest failed");
}

std::string Sha256Hasher::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len comes back as 32, the size of a SHA-256 digest.
  if (EVP_DigestFinal_ex(state_->ctx, out, &len) != 1) throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

struct Sha1Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha1Hasher::Sha1Hasher() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("digest failed");
}

Sha1Hasher::~Sha1Hasher() = default;

void Sha1Hasher::update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1)
    throw std::runtime_error("digest failed");
}

std::string Sha1Hasher::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len comes back as 20, the size of a SHA-1 digest.
  if (EVP_DigestFinal_ex(state_->ctx, out, &len) != 1) throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

// The kernel's generator, which libcrypto's own is seeded from: ids and tokens made at
// start-up then need no libcrypto (nor its initialisation) before the start line.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    // A 600-byte request runs as calls of 256, 256 and 88 bytes.
    std::size_t step = std::min<std::size_t>(n - done, 256);  // getentropy's limit
    if (::getentropy(out.data() + done, step) != 0) {
      // An interrupted call is retried with the same step, since done has not moved.
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("secure random source failed: ") + std::strerror(errno));
    }
    done += step;
  }
  return out;
}

}  // namespace mw
