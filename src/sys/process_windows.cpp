// The running process on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the headers below rely on its types.
#include <shellapi.h>

#include <atomic>

#include "sys/process.h"
#include "sys/wide_windows.h"

namespace mw {

namespace {

std::atomic<bool> g_stop{false};
// Manual-reset event set by stop_finished(); created before the handler is
// installed.
HANDLE g_finished = nullptr;
// How long a console close or shut-down waits for the stop steps. Windows ends
// the process after its own grace period (about 5 seconds) whatever we do.
constexpr DWORD kFinishWaitMs = 30000;

BOOL WINAPI on_control(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_stop = true;
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning ends the process at once: hold it until the index is closed.
      g_stop = true;
      if (g_finished) WaitForSingleObject(g_finished, kFinishWaitMs);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::vector<std::string> command_line(int argc, char **argv) {
  int n = 0;
  wchar_t **wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(narrow(wargv[i]));
  LocalFree(wargv);
  return out;
}

long current_pid() { return static_cast<long>(GetCurrentProcessId()); }

void set_env(const std::string &name, const std::string &value) {
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void name_this_thread(const std::string &name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up rather than
  // fail to start on an older system.
  using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set && !name.empty()) set(GetCurrentThread(), wide(name).c_str());
}

bool watch_stop_requests() {
  if (!g_finished) g_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return SetConsoleCtrlHandler(on_control, TRUE) != 0;
}

bool stop_requested() { return g_stop.load(); }

void stop_finished() {
  if (g_finished) SetEvent(g_finished);
}

}  // namespace mw
