/*
 * Opens the DLL at most once, under the object's mutex, and resolves functions from it, reporting
 * each failure as LibraryError with the Windows error number. A failed load leaves handle_ null,
 * so the next call tries again.
 */
#include <windows.h>

#include <string>

#include "sys/shared_lib.h"
#include "sys/wide_windows.h"

namespace mw {

namespace {

// The number is printed in decimal, e.g. 5 gives "[WinError 5]".
std::string code_text(DWORD code) { return "[WinError " + std::to_string(code) + "]"; }

}  // namespace

void* SharedLib::load() {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle_) return handle_;
  // Only the system's own folders and the program's: never the working directory.
  HMODULE h = LoadLibraryExW(wide(name_).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!h) throw LibraryError("cannot load " + name_ + " (" + code_text(GetLastError()) + ")");
  handle_ = reinterpret_cast<void*>(h);
  return handle_;
}

void* SharedLib::symbol(const char* symbol) {
  HMODULE h = static_cast<HMODULE>(load());
  // The lookup runs outside the mutex: handle_ never changes once set.
  FARPROC p = GetProcAddress(h, symbol);
  if (!p) {
    throw LibraryError(std::string(symbol) + " is missing from " + name_ + " (" +
                       code_text(GetLastError()) + ")");
  }
  return reinterpret_cast<void*>(p);
}

}  // namespace mw
