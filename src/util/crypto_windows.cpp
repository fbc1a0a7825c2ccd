// Hashes, HMAC and randomness from Windows' CNG (bcrypt.dll), so the Windows build needs no
// crypto library of its own.
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <stdexcept>

#include "util/crypto.h"

namespace mw {

namespace {

// CNG takes lengths as ULONG; longer inputs go in pieces.
constexpr std::size_t kPiece = 1u << 30;

// Provider handles are expensive to open and safe to share between threads, so each kind is
// opened once for the life of the process.
BCRYPT_ALG_HANDLE provider(LPCWSTR algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE h = nullptr;
  // A negative NTSTATUS means failure, as with every CNG call in this file.
  if (BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, flags) < 0)
    throw std::runtime_error("the system's hash provider is unavailable");
  return h;
}

BCRYPT_ALG_HANDLE sha1_alg() {
  // The handle is a function-local static, so the first call opens it under the language's
  // thread-safe initialisation. If provider throws, the next call tries again.
  static BCRYPT_ALG_HANDLE h = provider(BCRYPT_SHA1_ALGORITHM, 0);
  return h;
}
BCRYPT_ALG_HANDLE sha256_alg() {
  static BCRYPT_ALG_HANDLE h = provider(BCRYPT_SHA256_ALGORITHM, 0);
  return h;
}
BCRYPT_ALG_HANDLE hmac_sha256_alg() {
  // This is a separate handle because the HMAC flag, fixed when the provider opens, makes every
  // hash created from it take a key.
  static BCRYPT_ALG_HANDLE h = provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return h;
}

BCRYPT_HASH_HANDLE open_hash(BCRYPT_ALG_HANDLE alg, std::string_view key) {
  // An empty HMAC key is valid; CNG still wants a non-null pointer for it.
  static UCHAR none = 0;
  PUCHAR k = key.empty() ? &none : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  BCRYPT_HASH_HANDLE h = nullptr;
  // Plain hashes pass &none with length 0. No hash-object buffer is given, so CNG allocates that
  // memory itself.
  if (BCryptCreateHash(alg, &h, nullptr, 0, k, static_cast<ULONG>(key.size()), 0) < 0)
    throw std::runtime_error("digest failed");
  return h;
}

void feed(BCRYPT_HASH_HANDLE h, std::string_view data) {
  // A do-while, so empty data still makes one BCryptHashData call of length 0. Longer inputs go in
  // 1 GiB pieces: 2.5 GiB goes as 1, 1 and 0.5 GiB.
  do {
    std::size_t n = data.size() < kPiece ? data.size() : kPiece;
    auto* p = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (BCryptHashData(h, p, static_cast<ULONG>(n), 0) < 0) throw std::runtime_error("digest failed");
    data.remove_prefix(n);
  } while (!data.empty());
}

std::string close_hash(BCRYPT_HASH_HANDLE h, std::size_t size) {
  std::string out(size, '\0');
  // size must equal the algorithm's digest length: 32 for SHA-256, 20 for SHA-1.
  NTSTATUS st = BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(size), 0);
  // The hash is destroyed before the status is checked, so the handle is released whether
  // finishing worked or not.
  BCryptDestroyHash(h);
  if (st < 0) throw std::runtime_error("digest failed");
  return out;
}

std::string digest(BCRYPT_ALG_HANDLE alg, std::string_view key, std::string_view data,
                   std::size_t size) {
  BCRYPT_HASH_HANDLE h = open_hash(alg, key);
  // feed can throw midway, so the handle is destroyed before rethrowing; close_hash releases it on
  // its own.
  try {
    feed(h, data);
  } catch (...) {
    BCryptDestroyHash(h);
    throw;
  }
  return close_hash(h, size);
}

}  // namespace

std::string sha256(std::string_view data) { return digest(sha256_alg(), {}, data, 32); }
std::string sha1(std::string_view data) { return digest(sha1_alg(), {}, data, 20); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  return digest(hmac_sha256_alg(), key, data, 32);
}

struct Sha256Hasher::State {
  // hash is null once finish has taken it. update and finish check for that, and the destructor
  // releases a hash that was never finished.
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  // If open_hash throws, state_ is destroyed with hash still null, so nothing is released.
  state_->hash = open_hash(sha256_alg(), {});
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view data) {
  if (!state_->hash) throw std::logic_error("hasher already finished");
  feed(state_->hash, data);
}

std::string Sha256Hasher::finish() {
  if (!state_->hash) throw std::logic_error("hasher already finished");
  BCRYPT_HASH_HANDLE h = state_->hash;
  // The handle is cleared before close_hash runs, so even a failed finish leaves the hasher spent
  // and the destructor does not release it again.
  state_->hash = nullptr;
  return close_hash(h, 32);
}

struct Sha1Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha1Hasher::Sha1Hasher() : state_(std::make_unique<State>()) {
  state_->hash = open_hash(sha1_alg(), {});
}

Sha1Hasher::~Sha1Hasher() = default;

void Sha1Hasher::update(std::string_view data) {
  if (!state_->hash) throw std::logic_error("hasher already finished");
  feed(state_->hash, data);
}

std::string Sha1Hasher::finish() {
  if (!state_->hash) throw std::logic_error("hasher already finished");
  // Same hand-off as the SHA-256 hasher: cleared first, then finished with 20 bytes.
  BCRYPT_HASH_HANDLE h = state_->hash;
  state_->hash = nullptr;
  return close_hash(h, 20);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Bytes are drawn in 1 GiB pieces because the length is a ULONG; an n of 0 makes no call and
  // returns an empty string.
  for (std::size_t at = 0; at < n; at += kPiece) {
    std::size_t len = n - at < kPiece ? n - at : kPiece;
    // A null algorithm handle with BCRYPT_USE_SYSTEM_PREFERRED_RNG uses the system's default
    // generator, so no provider is opened here.
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + at), static_cast<ULONG>(len),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
      throw std::runtime_error("secure random source failed");
  }
  return out;
}

}  // namespace mw
