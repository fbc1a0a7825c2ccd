// Small text helpers shared by every unit.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw {

// Unicode simple lower-case mapping over UTF-8 (invalid bytes pass through).
std::string lower(std::string_view s);
// ASCII-only lower case (HTTP header names, schemes).
std::string ascii_lower(std::string_view s);

// Strips white space (ASCII blanks, tabs, line ends, and Unicode spaces) at both ends.
std::string trim(std::string_view s);

// A whole number from text: optional surrounding blanks, an optional sign, ASCII
// digits. Anything else (or overflow) gives nullopt.
std::optional<std::int64_t> parse_int(std::string_view s);

// Number of Unicode code points; cut to at most n code points.
std::size_t u8len(std::string_view s);
std::string u8cut(std::string_view s, std::size_t n);

// True when `s` is well-formed UTF-8: no overlong forms, surrogates, code points above
// U+10FFFF or cut sequences.
bool valid_utf8(std::string_view s);
// UTF-8 text with each invalid sequence replaced by one U+FFFD (one per maximal
// subpart, as the Unicode standard recommends and Python's "replace" does).
std::string u8replace(std::string_view s);

// Percent-decoding of a URL path or query part ('+' kept as is unless `plus_space`).
std::string pct_decode(std::string_view s, bool plus_space = false);

std::vector<std::string> split(std::string_view s, char sep);

// printf into a std::string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));

// The value of one hexadecimal digit, either case; -1 for any other character.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The white space of C's isspace in the "C" locale: blank, tab, line feed, carriage
// return, form feed, vertical tab.
inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace mw
