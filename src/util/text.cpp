/*
 * UTF-8 aware string helpers built on one decoder: decode reads a code point or reports one
 * invalid maximal subpart, and the case, trimming, length, cutting, validation and replacement
 * helpers all walk text through it, so they agree on where each sequence starts and ends. encode
 * writes a code point back as UTF-8. Integer parsing, percent decoding, splitting and formatting
 * work on plain bytes.
 */
#include "util/text.h"

#include <cstdarg>
#include <cstdio>

#include "util/case_map.h"

namespace mw {

namespace {

// Decodes one UTF-8 sequence at s[i] and advances i past it. An invalid sequence gives
// -1 and advances over its maximal subpart: the longest start of a well-formed
// sequence, at least one byte, which is what one U+FFFD stands for. The allowed range
// of the second byte depends on the lead byte; that is what excludes overlong forms,
// surrogates and code points above U+10FFFF.
long decode(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return -1;
  }
  // 0x3F >> need keeps the payload bits of the lead byte: 5 for a two-byte lead, 4 for three, 3
  // for four; for lead 0xE4 with need 2 this gives 0xE4 & 0x0F = 4.
  long cp = c & (0x3F >> need);
  for (int k = 1; k <= need; ++k) {
    // A missing or out-of-range byte at offset k ends the sequence before it, so i skips only the
    // k bytes already accepted; E4 B8 41 gives -1 and the next call starts at 41.
    if (i + k >= s.size() || byte(i + k) < lo || byte(i + k) > hi) {
      i += k;
      return -1;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
    // Only the first continuation byte has the narrowed range; every later one is 80..BF.
    lo = 0x80;
    hi = 0xBF;
  }
  i += need + 1;
  return cp;
}

// The bounds 0x80, 0x800 and 0x10000 are the first code points that need 2, 3 and 4 bytes.
void encode(long cp, std::string& out) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Exactly the Unicode White_Space code points, plus 1C..1F, which are also treated as space here.
bool is_space_cp(long cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000 || (cp >= 0x1C && cp <= 0x1F);
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    long cp = decode(s, i);
    // Undecodable bytes are copied unchanged, not replaced, so lower never alters bytes it cannot
    // read.
    if (cp < 0) out.append(s.substr(start, i - start));
    else encode(static_cast<long>(lower_code_point(static_cast<char32_t>(cp))), out);
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  // Walk forward over leading spaces.
  while (b < e) {
    std::size_t j = b;
    long cp = decode(s, j);
    if (cp < 0 || !is_space_cp(cp)) break;
    b = j;
  }
  // Walk backward: find the start of the last code point each time.
  while (e > b) {
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    long cp = decode(s, j);
    if (cp < 0 || j != e || !is_space_cp(cp)) break;
    e = k;
  }
  return std::string(s.substr(b, e - b));
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::size_t b = 0, e = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  if (b == e) return std::nullopt;
  bool neg = false;
  if (s[b] == '+' || s[b] == '-') { neg = s[b] == '-'; ++b; }
  if (b == e) return std::nullopt;
  unsigned long long v = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    // 2^63 is the magnitude of INT64_MIN, so this bound admits it for negative input; the check
    // after the loop narrows positives by one.
    if (v > 9223372036854775808ULL) return std::nullopt;
  }
  if (!neg && v > 9223372036854775807ULL) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow; for v = 2^63 the cast gives INT64_MIN.
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::size_t u8len(std::string_view s) {
  std::size_t n = 0, i = 0;
  // Each invalid maximal subpart counts as one code point, the same count of U+FFFD that u8replace
  // would emit.
  while (i < s.size()) { decode(s, i); ++n; }
  return n;
}

std::string u8cut(std::string_view s, std::size_t n) {
  std::size_t i = 0, k = 0;
  while (i < s.size() && k < n) { decode(s, i); ++k; }
  // Cuts only at boundaries found by decode, so a valid multi-byte character is never split.
  return std::string(s.substr(0, i));
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (decode(s, i) < 0) return false;
  return true;
}

std::string u8replace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    if (decode(s, i) < 0) out += "\xEF\xBF\xBD";
    else out.append(s.substr(start, i - start));
  }
  return out;
}

std::string pct_decode(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after '%'; a short or non-hex escape keeps the '%' as a literal.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) { out += static_cast<char>(h * 16 + l); i += 2; continue; }
    }
    out += (plus_space && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Running to i == size emits the last field: n separators give n+1 fields, and empty input gives
  // one empty string.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  va_list ap2;
  va_copy(ap2, ap);
  // vsnprintf consumes its va_list, so the second call needs the copy made before the first.
  int n = std::vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string out;
  // A length of 0 or a format error leaves the result empty.
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), f, ap2);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  return out;
}

}  // namespace mw
