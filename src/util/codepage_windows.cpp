/*
 * Reads child output from a legacy code page as UTF-8. The bytes are decoded strictly as code page
 * 936 first and, when that fails, as the system's ANSI code page. Each attempt goes through
 * UTF-16, and the length is measured before the conversion.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "util/codepage.h"

namespace mw {

namespace {

std::optional<std::string> decode_codepage(std::string_view raw, unsigned cp) {
  // Empty input counts as read by the first code page, so it never reaches the ANSI attempt.
  if (raw.empty()) return std::string();
  int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, raw.data(), static_cast<int>(raw.size()),
                              nullptr, 0);
  // MB_ERR_INVALID_CHARS makes a single invalid byte sequence fail the whole call, so n is 0 and
  // the next code page gets its turn.
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, raw.data(), static_cast<int>(raw.size()), w.data(),
                      n);
  int m = WideCharToMultiByte(CP_UTF8, 0, w.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> decode_codepages(std::string_view raw) {
  if (auto s = decode_codepage(raw, 936)) return s;
  return decode_codepage(raw, CP_ACP);
}

}  // namespace mw
