// The folder listing on Windows: one FindFirstFileExW pass gives every entry's name,
// type, size and time, so a scan of a folder costs no call per file. Only a file link
// is opened, to read the status of its target.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <map>

#include "scan/folder.h"
#include "util/fspath.h"

namespace mw::scan {

namespace {

struct Found {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  std::uint64_t size = 0;
  FILETIME written{};
};

struct State {
  std::filesystem::path dir;
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW first{};
  bool has_first = false;
  std::map<std::string, Found> found;
};

State* state_of(void* h) { return static_cast<State*>(h); }

std::int64_t unix_seconds(const FILETIME& ft) {
  // FILETIME counts 100 ns steps since 1601-01-01.
  std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

bool is_link(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// The name as UTF-8; a name Windows holds as broken UTF-16 becomes a byte that is not
// UTF-8, which the scan counts as skipped rather than naming a file that does not exist.
std::string name_of(const wchar_t* w) {
  try {
    return utf8(std::filesystem::path(w));
  } catch (const std::exception&) {
    return std::string("\xff", 1);
  }
}

}  // namespace

Folder::Folder(const std::string& path) : path_(path) {
  auto* s = new State;
  s->dir = fs_path(path);
  std::wstring pattern = s->dir.wstring();
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  s->find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &s->first, FindExSearchNameMatch,
                             nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (s->find != INVALID_HANDLE_VALUE) {
    s->has_first = true;
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {  // an empty drive root lists nothing
    delete s;
    return;
  }
  handle_ = s;
}

Folder::~Folder() {
  State* s = state_of(handle_);
  if (!s) return;
  if (s->find != INVALID_HANDLE_VALUE) FindClose(s->find);
  delete s;
}

bool Folder::ok() const { return handle_ != nullptr; }

std::vector<Listed> Folder::list() {
  std::vector<Listed> out;
  State* s = state_of(handle_);
  if (!s || !s->has_first) return out;
  WIN32_FIND_DATAW fd = s->first;
  s->has_first = false;
  // A read error in the middle ends the listing with what was read so far.
  do {
    const wchar_t* n = fd.cFileName;
    if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
    Listed l;
    l.name = name_of(n);
    DWORD tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      l.type = is_link(fd.dwFileAttributes, tag) ? Listed::Type::DirLink : Listed::Type::Dir;
    Found f;
    f.attributes = fd.dwFileAttributes;
    f.reparse_tag = tag;
    f.size = (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    f.written = fd.ftLastWriteTime;
    s->found[l.name] = f;
    out.push_back(std::move(l));
  } while (FindNextFileW(s->find, &fd));
  FindClose(s->find);
  s->find = INVALID_HANDLE_VALUE;
  return out;
}

std::optional<Status> Folder::own_stat(const std::string& name) const {
  State* s = state_of(handle_);
  if (!s) return std::nullopt;
  auto it = s->found.find(name);
  if (it == s->found.end()) return std::nullopt;
  const Found& f = it->second;
  Status st;
  st.regular = !(f.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) &&
               !is_link(f.attributes, f.reparse_tag);
  st.size = st.regular ? static_cast<std::int64_t>(f.size) : 0;
  st.mtime = unix_seconds(f.written);
  return st;
}

std::optional<Status> Folder::stat(const std::string& name) const {
  State* s = state_of(handle_);
  if (!s) return std::nullopt;
  auto it = s->found.find(name);
  if (it != s->found.end() && !is_link(it->second.attributes, it->second.reparse_tag)) {
    const Found& f = it->second;
    Status st;
    st.regular = !(f.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    st.size = st.regular ? static_cast<std::int64_t>(f.size) : 0;
    st.mtime = unix_seconds(f.written);
    return st;
  }
  // A link (or a name this listing did not see): the status of what it points to.
  std::filesystem::path p = s->dir / fs_path(name);
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  Status st;
  st.regular = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
  st.size = st.regular
                ? static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                            info.nFileSizeLow)
                : 0;
  st.mtime = unix_seconds(info.ftLastWriteTime);
  return st;
}

}  // namespace mw::scan
