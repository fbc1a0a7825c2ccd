// The OS layer on Windows: CreateProcessW without a console window and with both
// outputs read by threads, the registry in either view, logical drives, DPAPI, the
// shell's "open" and "runas" verbs, and the system's version and product type.
// Text crosses this file as UTF-8 and is converted to UTF-16 at each call.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the headers below rely on its types.
#include <objbase.h>
#include <shellapi.h>
#include <wincrypt.h>
// Mapping the drive and the repair folder's ACL.
#include <aclapi.h>
#include <sddl.h>
#include <winnetwk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sys/folders_windows.h"
#include "sys/sys.h"
#include "sys/wide_windows.h"

namespace mw {

namespace {

constexpr DWORD kCreateNoWindow = 0x08000000;

// Quotes one argument so that CommandLineToArgvW (and the C runtime) read it back
// unchanged: backslashes double only before a quote or the closing quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument is still quoted, so it arrives as `""` instead of vanishing; any argument
  // without a blank, tab, newline, vertical tab or quote is passed as it stands, and anything else
  // is wrapped, e.g. `a b` becomes `"a b"`.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      slashes++;
    } else if (c == L'"') {
      // A quote after n backslashes becomes 2n+1 backslashes and the quote, so the reader sees n
      // literal backslashes and a literal quote; e.g. `a\"b` gives three backslashes before the
      // quote inside the wrapping quotes.
      line.append(slashes * 2 + 1, L'\\');
      line += L'"';
      slashes = 0;
    } else {
      // Backslashes not followed by a quote are literal to the reader, so they are emitted exactly
      // as counted.
      line.append(slashes, L'\\');
      line += c;
      slashes = 0;
    }
  }
  // Trailing backslashes are doubled so the closing quote is not read as escaped; e.g. `C:\my
  // dir\` becomes `"C:\my dir\\"`.
  line.append(slashes * 2, L'\\');
  line += L'"';
}

// Joins the arguments with single spaces after converting each to UTF-16, giving the one
// command-line string that CreateProcessW takes.
std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); i++) {
    if (i) line += L' ';
    append_quoted(line, wide(argv[i]));
  }
  return line;
}

// Owning wrapper for a kernel handle that treats both null and INVALID_HANDLE_VALUE as empty;
// reset closes the current handle before taking a new one. `h` is public so run_waited can take a
// handle away from it without closing it.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE v = nullptr) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = v;
  }
  HANDLE get() const { return h; }
  bool valid() const { return h && h != INVALID_HANDLE_VALUE; }
};

// Reads one pipe to its end on a thread of its own; anonymous pipes cannot be polled.
// A native thread, so that its end can be waited for with a time-out.
class PipeReader {
 public:
  // The thread starts at once and reads into data_, so the object must stay in place until that
  // thread ends. The pipe handle is not owned here; the caller's Handle closes it.
  explicit PipeReader(HANDLE pipe) : pipe_(pipe) {
    thread_ = CreateThread(nullptr, 0, &PipeReader::loop, this, 0, nullptr);
    if (!thread_) throw std::runtime_error(error_text(GetLastError()));
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  // Waits without limit, so a read that never ends would hang here; run_waited cancels the reads
  // on time-out before the readers are destroyed.
  ~PipeReader() {
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  // True when the pipe ended within `ms` milliseconds.
  bool wait_done(DWORD ms) { return WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0; }
  // Ends a read that blocks because something outside our reach holds the pipe open.
  void cancel() { CancelSynchronousIo(thread_); }
  // Waiting first means the thread no longer appends to data_ when it is moved out.
  std::string take() {
    WaitForSingleObject(thread_, INFINITE);
    return std::move(data_);
  }

 private:
  // The 64 KiB buffer lives on the reader thread's stack. The loop stops when ReadFile fails,
  // which happens once every write end is closed or the read is cancelled, or when a read returns
  // no bytes.
  static DWORD WINAPI loop(void* self) {
    auto* r = static_cast<PipeReader*>(self);
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(r->pipe_, buf, sizeof(buf), &got, nullptr) && got > 0)
      r->data_.append(buf, got);
    return 0;
  }
  HANDLE pipe_;
  HANDLE thread_ = nullptr;
  std::string data_;
};

// Writes a text into a child's standard input on a thread of its own and then closes
// the pipe, so that a child which reads slowly never stops us reading its outputs.
class PipeWriter {
 public:
  // Owns the pipe: it is closed here if the thread cannot start, otherwise by the thread after the
  // last byte. data_ is a reference, so the string must outlive the writer; run_waited passes its
  // caller's input, which does.
  PipeWriter(HANDLE pipe, const std::string& data) : pipe_(pipe), data_(data) {
    thread_ = CreateThread(nullptr, 0, &PipeWriter::loop, this, 0, nullptr);
    if (!thread_) {
      CloseHandle(pipe_);
      throw std::runtime_error(error_text(GetLastError()));
    }
  }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  // Waits for the thread; after a killed child its write fails at once.
  ~PipeWriter() {
    while (WaitForSingleObject(thread_, 200) != WAIT_OBJECT_0) CancelSynchronousIo(thread_);
    CloseHandle(thread_);
  }

 private:
  // Writes in chunks of at most 65536 bytes and stops early on a failed or empty write, e.g. when
  // the child has exited and its read end is gone; closing the pipe afterwards is what lets the
  // child see the end of its input.
  static DWORD WINAPI loop(void* self) {
    auto* w = static_cast<PipeWriter*>(self);
    std::size_t at = 0;
    while (at < w->data_.size()) {
      DWORD n = static_cast<DWORD>(std::min<std::size_t>(w->data_.size() - at, 65536));
      DWORD put = 0;
      if (!WriteFile(w->pipe_, w->data_.data() + at, n, &put, nullptr) || put == 0) break;
      at += put;
    }
    CloseHandle(w->pipe_);
    return 0;
  }
  HANDLE pipe_;
  const std::string& data_;
  HANDLE thread_ = nullptr;
};

// Inheritable handles are passed to exactly one child through an explicit list, so a
// process started by another thread at the same moment does not get our pipe ends.
class InheritList {
 public:
  // The first call, given no list, only reports the size the list needs; the buffer is then sized
  // to that and the list built inside it. handles_ is kept as a member so the array handed to
  // UpdateProcThreadAttribute lives as long as the list.
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size))
      throw std::runtime_error(error_text(GetLastError()));
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DWORD e = GetLastError();
      DeleteProcThreadAttributeList(list_);
      throw std::runtime_error(error_text(e));
    }
  }
  // The list is deleted in the destructor body, before buf_, which holds its storage, is freed
  // with the members.
  ~InheritList() { DeleteProcThreadAttributeList(list_); }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Returns null for a null or invalid handle and when duplication fails. The copy is inheritable,
// so the original's own inherit flag is never changed; the caller owns the copy.
HANDLE inheritable_copy(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return dup;
}

// Opens the NUL device for writing with an inheritable handle; a detached child gets it as both
// outputs, so whatever it writes is discarded.
HANDLE open_nul() {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     OPEN_EXISTING, 0, nullptr);
}

// Both ends are created inheritable and the read end's flag is then cleared, which suits an output
// pipe; run_waited reverses the flags for the input pipe. On failure the two Handles are left
// untouched.
void make_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) throw std::runtime_error(error_text(GetLastError()));
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);  // only the child's end is inherited
  read_end.reset(r);
  write_end.reset(w);
}

// Keeps COM initialised for the calling thread while the shell runs a verb.
class ComScope {
 public:
  // S_FALSE means COM was already initialised on this thread and still needs a matching
  // CoUninitialize. Any other result, such as a thread already in a different apartment mode,
  // leaves ok_ false, so nothing is undone and the shell call goes ahead anyway.
  ComScope() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ok_ = hr == S_OK || hr == S_FALSE;
  }
  ~ComScope() {
    if (ok_) CoUninitialize();
  }

 private:
  bool ok_ = false;
};

// Every Hive other than CurrentUser maps to HKEY_LOCAL_MACHINE.
HKEY hive_key(Hive h) { return h == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// Any other view adds no flag, so the key opens in the view native to this process's bitness.
REGSAM view_flag(RegView v) {
  switch (v) {
    case RegView::View32:
      return KEY_WOW64_32KEY;
    case RegView::View64:
      return KEY_WOW64_64KEY;
    default:
      return 0;
  }
}

class RegKey {
 public:
  // Opens the key read-only. On failure h_ stays null instead of throwing, and callers test get()
  // to treat a missing key as no result.
  RegKey(Hive hive, const std::string& key, RegView view) {
    if (RegOpenKeyExW(hive_key(hive), wide(key).c_str(), 0, KEY_READ | view_flag(view), &h_) !=
        ERROR_SUCCESS)
      h_ = nullptr;
  }
  ~RegKey() {
    if (h_) RegCloseKey(h_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Version numbers as the kernel reports them (GetVersionEx is capped by the
// application manifest, RtlGetVersion is not).
OSVERSIONINFOEXW os_version() {
  // RtlGetVersion is looked up at run time and returns an NTSTATUS, where 0 is success; only when
  // it is missing or fails does the capped GetVersionExW give the answer.
  OSVERSIONINFOEXW vi{};
  vi.dwOSVersionInfoSize = sizeof(vi);
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  auto fn = nt ? reinterpret_cast<RtlGetVersionFn>(
                     reinterpret_cast<void*>(GetProcAddress(nt, "RtlGetVersion")))
               : nullptr;
  if (fn && fn(&vi) == 0) return vi;
  // Cleared so the fallback starts from a zeroed struct with only its size set.
  vi = OSVERSIONINFOEXW{};
  vi.dwOSVersionInfoSize = sizeof(vi);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&vi));
#pragma GCC diagnostic pop
  return vi;
}

// Returns empty both for an unset variable and for a set but empty one. The first call's count
// includes the terminator and the second returns the length without it, e.g. 11 and then 10 for a
// ten-character value, so the resize trims the zero.
std::string env_value(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::string();
  std::wstring w(n, L'\0');
  DWORD got = GetEnvironmentVariableW(name, w.data(), n);
  w.resize(got);
  return narrow(w);
}

class WindowsSys : public Sys {
 public:
  Flavor flavor() const override { return Flavor::Windows; }

  std::string os_name() override { return "Windows"; }

  // Windows 11 still reports major version 10, so the build number separates the two: 10.0.22631
  // gives "11" and 10.0.19045 gives "10". Version 6 maps its minors 1, 2 and 3 to "7", "8" and
  // "8.1", and any other version is returned as "major.minor", e.g. "6.0".
  std::string os_release() override {
    OSVERSIONINFOEXW vi = os_version();
    if (vi.dwMajorVersion == 10) return vi.dwBuildNumber >= 22000 ? "11" : "10";
    if (vi.dwMajorVersion == 6) {
      switch (vi.dwMinorVersion) {
        case 1:
          return "7";
        case 2:
          return "8";
        case 3:
          return "8.1";
      }
    }
    return std::to_string(vi.dwMajorVersion) + "." + std::to_string(vi.dwMinorVersion);
  }

  std::string hostname() override { return computer_name(ComputerNameDnsHostname); }
  std::string nodename() override { return computer_name(ComputerNameNetBIOS); }

  // Unlike env_value, this tells an unset variable (nullopt) from one that is set but empty ("").
  // The error is cleared first so a stale code cannot pass for ERROR_ENVVAR_NOT_FOUND, and any
  // other failure also yields "".
  std::optional<std::string> getenv(const std::string& name) override {
    std::wstring wn = wide(name);
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wn.c_str(), nullptr, 0);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::wstring w(n, L'\0');
    DWORD got = GetEnvironmentVariableW(wn.c_str(), w.data(), n);
    w.resize(got);
    return narrow(w);
  }

  // Tries USERPROFILE, then HOMEDRIVE followed by HOMEPATH (both must be set), and otherwise
  // returns "C:\".
  std::string home_dir() override {
    std::string h = env_value(L"USERPROFILE");
    if (!h.empty()) return h;
    std::string drive = env_value(L"HOMEDRIVE"), path = env_value(L"HOMEPATH");
    if (!drive.empty() && !path.empty()) return drive + path;
    return "C:\\";
  }

  // The first call returns the size including the terminator and the second the length without it,
  // so the resize drops the zero.
  std::string cwd() override {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring w(n, L'\0');
    DWORD got = GetCurrentDirectoryW(n, w.data());
    if (got == 0) throw std::runtime_error(error_text(GetLastError()));
    w.resize(got);
    return narrow(w);
  }

  // Any failure returns the text unchanged. A second count larger than the buffer means the
  // environment changed between the calls, and that case is also left unexpanded.
  std::string expand_env(const std::string& text) override {
    std::wstring in = wide(text);
    DWORD n = ExpandEnvironmentStringsW(in.c_str(), nullptr, 0);
    if (n == 0) return text;
    std::wstring out(n, L'\0');
    DWORD got = ExpandEnvironmentStringsW(in.c_str(), out.data(), n);
    if (got == 0 || got > n) return text;
    out.resize(got - 1);  // the count includes the terminating zero
    return narrow(out);
  }

  // The time-out only matters for the waited path; a detached child is started and forgotten.
  ProcResult run(const std::vector<std::string>& argv, bool wait, double timeout_s) override {
    if (argv.empty() || argv[0].empty()) throw std::runtime_error("no program to run");
    return wait ? run_waited(argv, timeout_s) : run_detached(argv);
  }

  // A process we may not open because access is denied still exists, so it counts as alive. One
  // that opens is alive while its exit code reads STILL_ACTIVE.
  bool pid_alive(long pid) override {
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
  }

  // Bit 0 stands for A: and bit 25 for Z:, set for each drive letter in use.
  std::uint32_t drive_mask() override { return GetLogicalDrives(); }

  // Always holds a value: the raw DRIVE_* code for a root such as "C:\".
  std::optional<int> drive_type(const std::string& root) override {
    return static_cast<int>(GetDriveTypeW(wide(root).c_str()));
  }

  // A first query only learns the size. The buffer gets room for two extra wide characters beyond
  // it, and the value is then read into it.
  std::optional<std::string> reg_read(Hive hive, const std::string& key, const std::string& name,
                                      RegView view) override {
    RegKey k(hive, key, view);
    if (!k.get()) return std::nullopt;
    std::wstring wn = wide(name);
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(k.get(), wn.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
      return std::nullopt;
    std::vector<BYTE> data(size + sizeof(wchar_t) * 2);
    // The value can grow between the two calls; ask again with the new size then.
    for (int tries = 0; tries < 4; tries++) {
      DWORD cap = static_cast<DWORD>(data.size());
      LONG rc = RegQueryValueExW(k.get(), wn.c_str(), nullptr, &type, data.data(), &cap);
      if (rc == ERROR_MORE_DATA) {
        data.resize(cap + sizeof(wchar_t) * 2);
        continue;
      }
      if (rc != ERROR_SUCCESS) return std::nullopt;
      size = cap;
      break;
    }
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ: {
        const wchar_t* w = reinterpret_cast<const wchar_t*>(data.data());
        size_t len = size / sizeof(wchar_t);
        while (len > 0 && w[len - 1] == L'\0') len--;
        return narrow(std::wstring_view(w, len));
      }
      case REG_MULTI_SZ: {
        const wchar_t* w = reinterpret_cast<const wchar_t*>(data.data());
        size_t len = size / sizeof(wchar_t);
        while (len > 0 && w[len - 1] == L'\0') len--;
        // The list's inner zero separators become newlines; e.g. "a", "bc" stored with a double
        // terminator come back as "a\nbc".
        std::wstring joined(w, len);
        for (auto& c : joined)
          if (c == L'\0') c = L'\n';
        return narrow(joined);
      }
      case REG_DWORD: {
        // The value is copied out with memcpy instead of being read through a cast pointer, and is
        // returned as decimal text. REG_QWORD below does the same with 8 bytes.
        if (size < 4) return std::nullopt;
        DWORD v;
        std::memcpy(&v, data.data(), 4);
        return std::to_string(v);
      }
      case REG_QWORD: {
        if (size < 8) return std::nullopt;
        unsigned long long v;
        std::memcpy(&v, data.data(), 8);
        return std::to_string(v);
      }
      // Binary and every other type yield no value.
      default:
        return std::nullopt;
    }
  }

  // A missing key or a failed query gives an empty list. max_len excludes the terminator, so each
  // buffer gets two more characters. The count is taken once, and an index that fails to enumerate
  // is skipped rather than ending the loop.
  std::vector<std::string> reg_subkeys(Hive hive, const std::string& key, RegView view) override {
    RegKey k(hive, key, view);
    std::vector<std::string> out;
    if (!k.get()) return out;
    DWORD count = 0, max_len = 0;
    if (RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &count, &max_len, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return out;
    std::wstring name;
    for (DWORD i = 0; i < count; i++) {
      name.assign(max_len + 2, L'\0');
      DWORD len = static_cast<DWORD>(name.size());
      if (RegEnumKeyExW(k.get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        continue;
      out.push_back(narrow(std::wstring_view(name.data(), len)));
    }
    return out;
  }

  // No machine-wide flag is passed, so the blob is tied to the current user. UI is forbidden, so
  // the call fails instead of prompting. The const_cast only satisfies DATA_BLOB's non-const
  // pointer, and the output buffer comes from the API and is freed by take_blob.
  std::string dpapi_protect(const std::string& plain) override {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, L"Marrowick", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
      throw std::runtime_error("DPAPI failed");
    return take_blob(out);
  }

  // Accepts only a blob that the same user's protect produced; any failure throws the same generic
  // message.
  std::string dpapi_unprotect(const std::string& blob) override {
    DATA_BLOB in{static_cast<DWORD>(blob.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
      throw std::runtime_error("DPAPI failed");
    return take_blob(out);
  }

  // All three credential calls throw. Because no_cred_store is [[noreturn]], cred_get needs no
  // return statement.
  void cred_put(const std::string&, const std::string&) override { no_cred_store(); }
  std::optional<std::string> cred_get(const std::string&) override { no_cred_store(); }
  void cred_del(const std::string&) override { no_cred_store(); }

  // SEE_MASK_NOASYNC makes the shell finish before ComScope uninitialises COM. A failure that
  // leaves no error code is reported as ERROR_NO_ASSOCIATION.
  void open_default(const std::string& path) override {
    ComScope com;
    std::wstring file = wide(path);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // No dialog: a file without an associated application must fail here, not ask.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
      DWORD e = GetLastError();
      throw std::runtime_error(error_text(e ? e : ERROR_NO_ASSOCIATION));
    }
  }

  // Returns the child's exit code, or these sentinels: the negated Win32 error (or -1 without one)
  // when the shell call fails, -999 without a process handle, -998 when the wait times out, and
  // -997 when the wait or the exit-code query fails.
  int run_elevated(const std::string& exe, const std::string& args, double timeout_s,
                   const std::string& dir) override {
    ComScope com;
    std::wstring wexe = wide(exe), wargs = wide(args), wdir = wide(dir);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;  // 1088
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = wexe.c_str();
    info.lpParameters = wargs.c_str();
    info.lpDirectory = wdir.empty() ? nullptr : wdir.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
      DWORD e = GetLastError();
      return e ? -static_cast<int>(e) : -1;
    }
    if (!info.hProcess) return -999;
    Handle proc(info.hProcess);
    // E.g. 2.5 s gives 2500 ms. A non-positive time-out gives 0 ms, so a child still running
    // returns -998 at once. On time-out the elevated process is left running and only our handle
    // is closed.
    DWORD ms = timeout_s <= 0 ? 0 : static_cast<DWORD>(timeout_s * 1000.0);
    DWORD w = WaitForSingleObject(proc.get(), ms);
    if (w == WAIT_TIMEOUT) return -998;
    if (w == WAIT_FAILED) return -997;
    DWORD code = 0;
    if (!GetExitCodeProcess(proc.get(), &code)) return -997;
    return static_cast<int>(code);
  }

  // A non-positive time-out becomes 315360000 s, ten 365-day years, because run_waited with zero
  // would give a deadline of now.
  ProcResult run_input(const std::vector<std::string>& argv, const std::string& input,
                       double timeout_s) override {
    if (argv.empty() || argv[0].empty()) throw std::runtime_error("no program to run");
    return run_waited(argv, timeout_s > 0 ? timeout_s : 315360000.0, &input);
  }

  // Text is returned unchanged when the ANSI code page is UTF-8 or the text is empty.
  // WC_NO_BEST_FIT_CHARS and the lossy flag make any character the page cannot hold exactly yield
  // nullopt, instead of a substitute or look-alike.
  std::optional<std::string> to_ansi(const std::string& utf8) override {
    UINT cp = GetACP();
    if (cp == CP_UTF8 || utf8.empty()) return utf8;
    std::wstring w = wide(utf8);
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()),
                                nullptr, 0, nullptr, &lossy);
    if (n <= 0 || lossy) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()),
                        out.data(), n, nullptr, &lossy);
    if (lossy) return std::nullopt;
    return out;
  }

  // wProductType is VER_NT_WORKSTATION, VER_NT_DOMAIN_CONTROLLER or VER_NT_SERVER.
  int product_type() override { return os_version().wProductType; }

  // A result larger than MAX_PATH means the buffer was too small; that case and a failure both
  // return "".
  std::string windows_dir() override {
    wchar_t buf[MAX_PATH + 1];
    UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return "";
    return narrow(std::wstring(buf, n));
  }

  // ---- mapping the drive and the elevated repair ---------------------------------

  MapResult net_map(const std::string& letter, const std::string& remote, const std::string& user,
                    const std::string& pass) override {
    // CONNECT_TEMPORARY keeps the mapping from being restored at the next logon. The wide copy of
    // the password is wiped right after the call. A provider's extended error, when it supplies a
    // nonzero code, wins over the generic Win32 text, and an empty MapResult means success.
    std::wstring wl = wide(letter), wr = wide(remote), wu = wide(user), wp = wide(pass);
    NETRESOURCEW res{};
    res.dwType = RESOURCETYPE_DISK;
    res.lpLocalName = wl.data();
    res.lpRemoteName = wr.data();
    DWORD rc = WNetAddConnection2W(&res, wp.c_str(), wu.c_str(), CONNECT_TEMPORARY);
    SecureZeroMemory(wp.data(), wp.size() * sizeof(wchar_t));
    if (rc == NO_ERROR) return MapResult{};
    if (rc == ERROR_EXTENDED_ERROR) {
      DWORD code = 0;
      wchar_t text[512] = {0}, provider[128] = {0};
      if (WNetGetLastErrorW(&code, text, 512, provider, 128) == NO_ERROR && code)
        return MapResult{static_cast<int>(code), narrow(text)};
    }
    return MapResult{static_cast<int>(rc), error_text(rc)};
  }

  // On ERROR_MORE_DATA, n holds the size needed, so one retry follows. The remote name is returned
  // up to its first zero.
  std::optional<std::string> net_remote(const std::string& letter) override {
    std::wstring wl = wide(letter);
    std::wstring buf(1024, L'\0');
    DWORD n = static_cast<DWORD>(buf.size());
    DWORD rc = WNetGetConnectionW(wl.c_str(), buf.data(), &n);
    if (rc == ERROR_MORE_DATA) {
      buf.assign(n + 1, L'\0');
      rc = WNetGetConnectionW(wl.c_str(), buf.data(), &n);
    }
    if (rc != NO_ERROR) return std::nullopt;
    return narrow(buf.c_str());
  }

  // Unlike windows_dir, a failure or a too-long path throws here instead of returning "".
  std::string system_dir() override {
    wchar_t buf[MAX_PATH + 1] = {0};
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    if (n == 0 || n > MAX_PATH) throw std::runtime_error(error_text(GetLastError()));
    return narrow(std::wstring_view(buf, n));
  }

  // A result that fills the whole buffer may be truncated, so the buffer doubles and the call
  // repeats: 260, then 520, then 1040 characters, and so on.
  std::string self_exe() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) throw std::runtime_error(error_text(GetLastError()));
      if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
      buf.resize(buf.size() * 2);
    }
  }

  // Builds a pattern such as "C:\data\*" and walks every entry without keeping any. The call
  // throws on any failure to list except ERROR_FILE_NOT_FOUND, which the search reports when
  // nothing matches.
  void list_dir(const std::string& path) override {
    std::wstring pattern = wide(path);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND) return;  // an empty root
      throw std::runtime_error(error_text(e));
    }
    while (FindNextFileW(h, &fd)) {
    }
    FindClose(h);
  }

  // A missing folder is created with its parents and then with the restricted ACL below. An
  // existing folder keeps its ACL; in both cases the folder must be a real directory that is not a
  // reparse point and is owned by us.
  void secure_dir(const std::string& path) override {
    std::wstring w = wide(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      DWORD e = GetLastError();
      if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
        throw std::runtime_error(error_text(e));
      make_parents(w);
      // Owner, SYSTEM and the Administrators only; "P" drops whatever the parent would
      // hand down, so other users of the machine cannot plant files in it.
      PSECURITY_DESCRIPTOR sd = nullptr;
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
              L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1, &sd,
              nullptr))
        throw std::runtime_error(error_text(GetLastError()));
      SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
      BOOL made = CreateDirectoryW(w.c_str(), &sa);
      // The error is read before LocalFree so that call cannot replace it.
      DWORD e2 = GetLastError();
      LocalFree(sd);
      if (!made) throw std::runtime_error(error_text(e2));
      attrs = GetFileAttributesW(w.c_str());
    }
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      throw std::runtime_error("not a real folder: " + path);
    if (!owned_by_us(w)) throw std::runtime_error("folder belongs to another account: " + path);
  }

  std::optional<std::uint64_t> free_space(const std::string& path) override {
    return winfs::free_space(path);
  }

  void check_owned_dir(const std::string& top, const std::string& path) override {
    winfs::check_owned_dir(top, path);
  }

 private:
  // The first call fails and sets n to the size including the terminator; a successful second call
  // sets n to the length without it, so the resize drops the zero.
  static std::string computer_name(COMPUTER_NAME_FORMAT fmt) {
    DWORD n = 0;
    GetComputerNameExW(fmt, nullptr, &n);
    if (n == 0) return "";
    std::wstring w(n, L'\0');
    if (!GetComputerNameExW(fmt, w.data(), &n)) return "";
    w.resize(n);
    return narrow(w);
  }

  // Creates the parents of `w` (normal ACLs); a parent that is a link or reparse
  // point is refused, since the folder would then land where someone else chose.
  static void make_parents(const std::wstring& w) {
    // Recurses from the top down. A separator at index 0 to 2 stops the climb, so for "C:\a\b" the
    // parent "C:\a" is checked and "C:\" never is. ERROR_ALREADY_EXISTS is tolerated in case
    // another process creates the same parent in between.
    size_t cut = w.find_last_of(L"\\/");
    if (cut == std::wstring::npos || cut < 3) return;
    std::wstring parent = w.substr(0, cut);
    DWORD attrs = GetFileAttributesW(parent.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      make_parents(parent);
      if (!CreateDirectoryW(parent.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        throw std::runtime_error(error_text(GetLastError()));
      attrs = GetFileAttributesW(parent.c_str());
    }
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      throw std::runtime_error("not a real folder: " + narrow(parent));
  }

  // The owner is this process's user, SYSTEM or the Administrators group.
  static bool owned_by_us(const std::wstring& w) {
    // `owner` points into `sd`, so it is used only before the descriptor is freed.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
      return false;
    bool ok = winfs::owner_is_us(owner);
    LocalFree(sd);
    return ok;
  }

  [[noreturn]] static void no_cred_store() {
    throw std::runtime_error("the credential store is not used on Windows");
  }

  // If the copy throws, such as on an allocation failure, the API's buffer is still freed and the
  // exception passes on.
  static std::string take_blob(DATA_BLOB& out) {
    std::string copy;
    try {
      copy.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    } catch (...) {
      LocalFree(out.pbData);
      throw;
    }
    LocalFree(out.pbData);
    return copy;
  }

  // Starts `argv` suspended inside a job object, so that killing the job on time-out
  // also ends whatever the child started, before it gets a chance to run.
  // `input`, when given, becomes the child's standard input instead of ours.
  static void start(const std::vector<std::string>& argv, HANDLE out, HANDLE err,
                    PROCESS_INFORMATION& pi, HANDLE input = nullptr) {
    // Without an input pipe the child gets an inheritable copy of our own standard input, owned by
    // own_in and closed when start returns. With no usable standard input, the child's is left
    // null.
    Handle own_in(input ? nullptr : inheritable_copy(GetStdHandle(STD_INPUT_HANDLE)));
    HANDLE in = input ? input : own_in.get();
    std::vector<HANDLE> inherit = {out};
    // When both outputs are the same handle, as in run_detached, it is listed only once.
    if (err != out) inherit.push_back(err);
    if (in && in != INVALID_HANDLE_VALUE) inherit.push_back(in);
    InheritList list(inherit);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in && in != INVALID_HANDLE_VALUE ? in : nullptr;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = list.get();

    std::wstring line = command_line(argv);
    // The caller must resume pi.hThread and close both handles in pi. The handle list and own_in
    // are released on return, after CreateProcessW has created the child.
    DWORD flags = kCreateNoWindow | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                  CREATE_SUSPENDED;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &si.StartupInfo, &pi))
      throw std::runtime_error(error_text(GetLastError()));
  }

  // No job and no pipes: both outputs go to NUL and standard input is ours. The child is resumed
  // at once, its handles are closed, and an empty ProcResult is returned.
  ProcResult run_detached(const std::vector<std::string>& argv) {
    Handle nul(open_nul());
    if (!nul.valid()) throw std::runtime_error(error_text(GetLastError()));
    PROCESS_INFORMATION pi{};
    start(argv, nul.get(), nul.get(), pi);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return ProcResult{};
  }

  // With `input`, the child's standard input is a pipe that a thread of ours fills.
  ProcResult run_waited(const std::vector<std::string>& argv, double timeout_s,
                        const std::string* input = nullptr) {
    using clock = std::chrono::steady_clock;
    // Every Handle closes on scope exit, so a throw from make_pipe or start leaks no pipe ends.
    Handle out_r, out_w, err_r, err_w, in_r, in_w;
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
    if (input) {
      make_pipe(in_r, in_w);
      // Reversed: the child inherits the reading end, we keep the writing one.
      SetHandleInformation(in_r.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      SetHandleInformation(in_w.get(), HANDLE_FLAG_INHERIT, 0);
    }

    // A failed job creation is tolerated; then only the direct child is killed on time-out.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    PROCESS_INFORMATION pi{};
    start(argv, out_w.get(), err_w.get(), pi, input ? in_r.get() : nullptr);
    Handle proc(pi.hProcess), thread(pi.hThread);
    // The process is assigned to the job while still suspended, so anything it starts is inside
    // the job too.
    if (job.valid()) AssignProcessToJobObject(job.get(), proc.get());
    ResumeThread(thread.get());
    // The readers see the end only after every write end is closed; closing in_r leaves the child
    // with the only read end, so the feeder's writes fail once the child exits.
    out_w.reset();  // our copies closed: the readers see the end when the child's close
    err_w.reset();
    in_r.reset();
    std::optional<PipeWriter> feeder;
    if (input) {
      HANDLE w = in_w.get();
      // Ownership moves to the PipeWriter, so in_w must not close it as well.
      in_w.h = nullptr;  // the writer closes it after the last byte
      feeder.emplace(w, *input);
    }

    // A non-positive time-out gives a deadline of now, so every wait below gets 0 ms.
    const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<long long>(
                                             (timeout_s > 0 ? timeout_s : 0) * 1000.0));
    PipeReader out_reader(out_r.get()), err_reader(err_r.get());
    auto left_ms = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      // Below INFINITE: a wait without limit is ten years, longer than a DWORD holds.
      return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 0xFFFFFFFELL));
    };
    // All three waits share one deadline; e.g. with 10 s and a child that ends at 7 s, the readers
    // get the remaining 3 s.
    bool drained = WaitForSingleObject(proc.get(), left_ms()) == WAIT_OBJECT_0 &&
                   out_reader.wait_done(left_ms()) && err_reader.wait_done(left_ms());
    if (!drained) {
      // The job is killed first and the process on its own as well, which covers the case where
      // job creation failed; the 5 s wait lets the kill take effect before the reads are
      // cancelled.
      if (job.valid()) TerminateJobObject(job.get(), 1);
      TerminateProcess(proc.get(), 1);
      WaitForSingleObject(proc.get(), 5000);
      // A process outside the job may still hold a pipe: give up on its output.
      // A cancel lands only on a read in progress, so repeat until the reader ends.
      while (!out_reader.wait_done(200)) out_reader.cancel();
      while (!err_reader.wait_done(200)) err_reader.cancel();
      char secs[32];
      // %g prints 2.5 as "2.5" and 30 as "30".
      std::snprintf(secs, sizeof(secs), "%g", timeout_s);
      throw ProcTimeout(std::string("command timed out after ") + secs + " seconds: " + argv[0]);
    }
    ProcResult res;
    res.out = out_reader.take();
    res.err = err_reader.take();
    DWORD code = 0;
    // An exit code above INT_MAX, such as an NTSTATUS crash code, becomes negative in the int.
    GetExitCodeProcess(proc.get(), &code);
    res.status = static_cast<int>(code);
    return res;
  }
};

}  // namespace

// Share mode 0 keeps the file exclusive while it is written; empty bytes create an empty file.
void Sys::write_new(const std::string& path, const std::string& bytes) {
  // CREATE_NEW fails on anything already there, a planted link included.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(error_text(GetLastError()));
  Handle file(h);
  DWORD done = 0;
  if (!bytes.empty() &&
      (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) ||
       done != bytes.size()))
    throw std::runtime_error(error_text(GetLastError()));
}

// Base version; WindowsSys replaces it with the module path.
std::string Sys::self_exe() { return ""; }

Sys& sys_default() {
  // Created once on first call, with static-local initialisation serialised by the language.
  static WindowsSys* sys = new WindowsSys();  // never destroyed: detached threads may use it
  return *sys;
}

}  // namespace mw
