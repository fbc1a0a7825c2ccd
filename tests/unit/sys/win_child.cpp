// The child program of the Windows process tests. Its wide command line comes back as
// UTF-8 so a test can see exactly which arguments arrived.
//   win_child args A B ...    prints each argument on a line of its own
//   win_child exit N TEXT     prints TEXT on standard error and exits with N
//   win_child sleep S         sleeps S seconds
//   win_child cat             copies standard input to standard output
//   win_child console         prints "console" when it has a console window, else "none"
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void put(FILE* f, const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, s.data(), n, nullptr, nullptr);
  std::fwrite(s.data(), 1, s.size(), f);
  std::fputc('\n', f);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Bytes as written: the tests compare exact output, without "\r\n" translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (argc < 2) return 100;
  std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) put(stdout, argv[i]);
    return 0;
  }
  if (mode == L"cat") {
    _setmode(_fileno(stdin), _O_BINARY);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    return 0;
  }
  if (mode == L"exit" && argc == 4) {
    put(stderr, argv[3]);
    return _wtoi(argv[2]);
  }
  if (mode == L"sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])) * 1000);
    return 0;
  }
  if (mode == L"console") {
    put(stdout, GetConsoleWindow() ? L"console" : L"none");
    return 0;
  }
  return 101;
}
