// The parts of crypto.h that need no crypto library: hex, Base64, file hashing, ids.
#include "util/crypto.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "util/fspath.h"

namespace mw {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the index of c in kB64, or -1 for any other character, '=' included; b64_decode relies
// on the -1 to reject stray characters.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Each byte becomes two digits, high nibble first: byte 0xA7 gives "a7".
std::string hex(std::string_view raw) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

std::string sha256_file_hex(const std::filesystem::path& file, std::uint64_t offset,
                            std::int64_t length) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + utf8(file));
  in.seekg(static_cast<std::streamoff>(offset));
  Sha256Hasher hasher;
  std::vector<char> buf(1 << 20);
  // A negative length means reading to the end: UINT64_MAX is never used up, so only end of file
  // stops the loop, and the short-read check below is skipped.
  std::uint64_t left = length < 0 ? UINT64_MAX : static_cast<std::uint64_t>(length);
  while (left > 0 && in) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    in.read(buf.data(), static_cast<std::streamsize>(want));
    std::streamsize got = in.gcount();
    // End of file, or a seek past the end, stops the loop with bytes still owed.
    if (got <= 0) break;
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    left -= static_cast<std::uint64_t>(got);
  }
  // Only an explicit length must be met in full; offset 0 and length 100 on a 60-byte file leave
  // 40 owed, and the call throws.
  if (length >= 0 && left > 0) throw std::runtime_error("short read of " + utf8(file));
  return hex(hasher.finish());
}

std::string b64(std::string_view raw) {
  std::string out;
  // Four signs per started group of three bytes: 5 bytes give 8 signs.
  out.reserve(4 * ((raw.size() + 2) / 3));
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    // The last group may hold 1 or 2 bytes; missing bytes count as zero and their signs become
    // '='. For "M" (0x4D), v is 0x4D0000, which gives "TQ==".
    std::size_t n = std::min<std::size_t>(3, raw.size() - i);
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i])) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(raw[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += n > 1 ? kB64[(v >> 6) & 63] : '=';
    out += n > 2 ? kB64[v & 63] : '=';
  }
  return out;
}

// Strict: whole quartets of the standard alphabet, '=' only as the last one or two signs.
std::string b64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw std::runtime_error("bad base64");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // '=' is accepted only in the last quartet at position 2 or 3. Once one is seen, any later
    // non-'=' throws, so "ab=c" and "a===" are both rejected.
    bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int d = b64_value(c);
      if (c == '=' && last && j >= 2) {
        ++pad;
        d = 0;
      } else if (d < 0 || pad > 0) {
        throw std::runtime_error("bad base64");
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Padding drops bytes from the end: one '=' leaves two bytes, two leave one.
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string b64url(std::string_view raw) {
  std::string s = b64(raw);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string random_hex(std::size_t bytes) { return hex(random_bytes(bytes)); }

std::string uuid_hex() {
  std::string b = random_bytes(16);
  // Sets the version nibble to 4 and the variant bits to binary 10, as a random UUID requires; the
  // other 122 bits stay random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  return hex(b);
}

bool secure_equal(std::string_view a, std::string_view b) {
  // Differing lengths return at once, so timing can reveal only whether the lengths match.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // ORs together the XOR of every byte pair: the result is nonzero if any pair differs, and the
  // loop always runs to the end.
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keeps the compiler from turning the loop into an early-exit comparison.
  return *static_cast<volatile unsigned char*>(&diff) == 0;
}

}  // namespace mw
