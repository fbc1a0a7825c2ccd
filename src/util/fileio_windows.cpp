#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>

#include <cstdio>
#include <stdexcept>

#include "util/fileio.h"
#include "util/fspath.h"

namespace mw {

namespace detail {
std::function<void(const std::filesystem::path&)> after_private_temp;
std::function<void(const std::filesystem::path&)> before_sync;
}  // namespace detail

namespace {

std::string reason(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string msg;
  if (n > 0 && buf) msg = utf8(std::filesystem::path(std::wstring(buf, n)));
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' '))
    msg.pop_back();
  return "[WinError " + std::to_string(code) + "] " + msg;
}

std::runtime_error file_error(const char* what, const std::filesystem::path& p, DWORD code) {
  return std::runtime_error(std::string("cannot ") + what + " " + utf8(p) + ": " + reason(code));
}

bool write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD wrote = 0;
    if (!WriteFile(h, data.data(), chunk, &wrote, nullptr)) return false;
    data.remove_prefix(wrote);
  }
  return true;
}

std::int64_t to_filetime_ticks(std::int64_t unix_seconds) {
  // FILETIME counts 100 ns steps since 1601-01-01.
  return (unix_seconds + 11644473600LL) * 10000000LL;
}

}  // namespace

std::FILE* open_private_file(const std::filesystem::path& file, bool append) {
  // The data directory lies in the user's own profile, whose permissions it inherits.
  return _wfopen(file.c_str(), append ? L"ab" : L"wb");
}

void make_private_dir(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  std::filesystem::create_directories(dir, ec);
}

std::FILE* open_file(std::string_view utf8_path, const char* mode) {
  std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(fs_path(utf8_path).c_str(), wmode.c_str());
}

bool seek_file(std::FILE* f, std::uint64_t offset) {
  return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
}

void write_private_file(const std::filesystem::path& file, std::string_view data,
                        bool durable) {
  // The data directory lies in the user's profile, whose permissions already keep
  // other users out; the file inherits them from its first byte.
  std::filesystem::path tmp = file;
  tmp += L".tmp";
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw file_error("write", tmp, GetLastError());
  bool ok = write_all(h, data) && (!durable || FlushFileBuffers(h));
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(tmp.c_str());
    throw file_error("write", tmp, err);
  }
  if (detail::after_private_temp) {
    try {
      detail::after_private_temp(tmp);
    } catch (...) {
      DeleteFileW(tmp.c_str());
      throw;
    }
  }
  DWORD how = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(tmp.c_str(), file.c_str(), how)) {
    err = GetLastError();
    DeleteFileW(tmp.c_str());
    throw file_error("replace", file, err);
  }
}

bool sync_file(const std::filesystem::path& file, std::string& err) {
  if (detail::before_sync) detail::before_sync(file);
  // FlushFileBuffers needs a handle open for writing; the folder entry is the file
  // system's own journal's business here.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = reason(GetLastError());
    return false;
  }
  bool ok = FlushFileBuffers(h) != 0;
  if (!ok) err = reason(GetLastError());
  CloseHandle(h);
  return ok;
}

void start_writeback(std::FILE*, std::uint64_t, std::uint64_t) {
  // The cache manager's lazy writer already writes dirty pages within seconds.
}

bool flush_file(std::FILE* f) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  return h != INVALID_HANDLE_VALUE && FlushFileBuffers(h) != 0;
}

bool is_link(const std::filesystem::path& file) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(file.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  // Other reparse points (cloud placeholders, deduplicated files) are the files
  // themselves.
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK || fd.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

bool set_file_times(const std::filesystem::path& file, std::int64_t t) {
  // Backup semantics open folders too; the reparse flag keeps a link itself, as the
  // POSIX side does.
  HANDLE h = CreateFileW(
      file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::int64_t ticks = to_filetime_ticks(t);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  bool ok = SetFileTime(h, nullptr, &ft, &ft) != 0;
  CloseHandle(h);
  return ok;
}

}  // namespace mw
