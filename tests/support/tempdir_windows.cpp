// The Windows side of the test helpers: wide folder and environment calls, Winsock.
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/tempdir.h"
#include "util/crypto.h"

namespace fs = std::filesystem;

namespace mw::test {
namespace {

// Converts UTF-8 to UTF-16 through std::filesystem::path, which avoids a direct Windows conversion
// call.
std::wstring wide(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end())).wstring();
}

std::string narrow(const std::wstring& text) {
  std::u8string s = fs::path(text).u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path();
  // Up to 100 random names are tried; only a name clash leads to another try, and any other error
  // gives up at once.
  for (int i = 0; i < 100; ++i) {
    fs::path p = base / ("mwtest-" + random_hex(6));
    if (CreateDirectoryW(p.c_str(), nullptr)) {
      path_ = p;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
  if (const wchar_t* o = _wgetenv(wide(name).c_str())) {
    had_ = true;
    old_ = narrow(o);
  }
  // With the Windows C runtime, an empty value removes the variable, so nullptr unsets it.
  _wputenv_s(wide(name).c_str(), value ? wide(value).c_str() : L"");
}

// A variable that was absent before is removed again by writing an empty value.
ScopedEnv::~ScopedEnv() { _wputenv_s(wide(name_).c_str(), had_ ? wide(old_).c_str() : L""); }

int free_port() {
  // Winsock is started once per process, when first needed. The static initialiser runs once, even
  // across threads, and there is no matching WSACleanup.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  // If the one-time start failed, every later call throws too, because it is not retried.
  if (!started) throw std::runtime_error("WSAStartup failed");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    throw std::runtime_error("bind failed");
  }
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

}  // namespace mw::test
