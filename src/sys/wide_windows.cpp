/*
 * Converts text between UTF-8 and UTF-16 with the Win32 conversion calls, and turns a Win32 error
 * code into readable UTF-8. wide and narrow each call the converter twice: once with no buffer to
 * learn the length, then into a string of exactly that length. error_text lets the system allocate
 * the message, converts it through narrow, frees it with LocalFree and trims the line end.
 */
#include "sys/wide_windows.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

namespace mw {

std::wstring wide(std::string_view s) {
  // Empty input returns early because the converter treats a zero-length source as a failure.
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// The system's text for an error code, without the trailing line end.
std::string error_text(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string msg;
  if (n > 0 && buf) msg = narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' '))
    msg.pop_back();
  char head[32];
  // 32 bytes hold the prefix for any 32-bit code: "[WinError 4294967295] " is 22 characters plus
  // the terminator.
  std::snprintf(head, sizeof(head), "[WinError %lu] ", static_cast<unsigned long>(code));
  return head + (msg.empty() ? std::string("unknown error") : msg);
}

}  // namespace mw
