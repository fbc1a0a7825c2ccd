// Hashes, HMAC, Base64 and secure randomness. The primitives come from the system's own
// crypto library (OpenSSL's libcrypto on POSIX, CNG on Windows); the rest is shared.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace mw {

std::string sha256(std::string_view data);            // raw 32 bytes
std::string sha1(std::string_view data);              // raw 20 bytes
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string hex(std::string_view raw);                // lowercase hexadecimal
std::string sha256_hex(std::string_view data);

// SHA-256 of data that arrives in pieces. Not thread-safe; spent after finish().
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view data);
  std::string finish();  // raw 32 bytes

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-1 of data that arrives in pieces (content digests of edited files). Not
// thread-safe; spent after finish().
class Sha1Hasher {
 public:
  Sha1Hasher();
  ~Sha1Hasher();
  Sha1Hasher(const Sha1Hasher&) = delete;
  Sha1Hasher& operator=(const Sha1Hasher&) = delete;

  void update(std::string_view data);
  std::string finish();  // raw 20 bytes

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of a file's bytes [offset, offset+length) (length -1: to the end), as hex.
std::string sha256_file_hex(const std::filesystem::path& file, std::uint64_t offset = 0,
                            std::int64_t length = -1);

std::string b64(std::string_view raw);                 // standard alphabet, padded
std::string b64_decode(std::string_view text);         // throws std::runtime_error on bad input
std::string b64url(std::string_view raw);              // URL-safe, no padding

// Cryptographically secure random bytes; throws when the source fails.
std::string random_bytes(std::size_t n);
std::string random_hex(std::size_t bytes);             // 2*bytes lowercase hex digits
std::string uuid_hex();                                // random v4 UUID, 32 hex digits, no dashes

// Equality whose time does not depend on where the texts differ (token checks).
bool secure_equal(std::string_view a, std::string_view b);

}  // namespace mw
