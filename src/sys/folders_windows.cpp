/*
 * Checks the folders an elevated writer is about to use, and reports free disk space.
 * check_owned_dir splits a path at each separator after its root, as first_folder finds it, and
 * passes each prefix to check_folder. Every prefix must be a real folder, not a reparse point.
 * From `top` downward, each one must also be owned by this user, SYSTEM or Administrators, which
 * owner_is_us decides. Any failure is thrown as a runtime_error naming the folder.
 */
#include "sys/folders_windows.h"

#include <aclapi.h>

#include <stdexcept>
#include <vector>

#include "sys/wide_windows.h"

namespace mw::winfs {

namespace {

bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Where the folders of `w` begin: after "X:\" or after "\\server\share\".
std::size_t first_folder(const std::wstring& w) {
  // UNC form: skips the server and share parts; "\\srv\share\a" gives 12, where "a" begins, and
  // "\\srv\share" with nothing after it gives its whole length.
  if (w.size() >= 2 && separator(w[0]) && separator(w[1])) {
    std::size_t at = 2;
    for (int part = 0; part < 2 && at != std::wstring::npos; ++part) {
      at = w.find_first_of(L"\\/", at);
      if (at != std::wstring::npos) ++at;
    }
    return at == std::wstring::npos ? w.size() : at;
  }
  return w.size() >= 3 && w[1] == L':' ? 3 : 0;
}

// Checks one folder through a handle that does not follow a reparse point, so the
// attributes and the owner are those of the very entry at that name.
void check_folder(const std::wstring& folder, bool owner_too) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all.
  HANDLE h =
      CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::runtime_error(narrow(folder) + ": " + error_text(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  bool real = GetFileInformationByHandle(h, &info) &&
              (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
              !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  bool ours = true;
  if (real && owner_too) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The owner SID points into `sd`, so it is compared before `sd` is freed.
    ours = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                           nullptr, &sd) == ERROR_SUCCESS &&
           owner_is_us(owner);
    if (sd) LocalFree(sd);
  }
  // Closed before either throw, so neither leaks the handle.
  CloseHandle(h);
  if (!real) throw std::runtime_error("not a real folder: " + narrow(folder));
  if (!ours) throw std::runtime_error("folder belongs to another account: " + narrow(folder));
}

}  // namespace

bool owner_is_us(PSID owner) {
  if (!owner) return false;
  if (IsWellKnownSid(owner, WinLocalSystemSid) ||
      IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
    return true;
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return false;
  bool ok = false;
  DWORD n = 0;
  // The first call only learns the needed size; the buffer gets at least one byte so data() is
  // valid, and if `n` stayed 0 the second call fails and `ok` stays false.
  GetTokenInformation(tok, TokenUser, nullptr, 0, &n);
  std::vector<BYTE> buf(n ? n : 1);
  if (GetTokenInformation(tok, TokenUser, buf.data(), n, &n))
    ok = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid) != 0;
  CloseHandle(tok);
  return ok;
}

// Bytes available to this caller, which can be fewer than the disk's free bytes when quotas apply.
std::optional<std::uint64_t> free_space(const std::string& path) {
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(wide(path).c_str(), &avail, nullptr, nullptr)) return std::nullopt;
  return static_cast<std::uint64_t>(avail.QuadPart);
}

// Trailing separators are trimmed but never into the root, so "C:\" keeps its backslash.
void check_owned_dir(const std::string& top, const std::string& path) {
  std::wstring w = wide(path), t = wide(top);
  while (w.size() > first_folder(w) && separator(w.back())) w.pop_back();
  while (t.size() > first_folder(t) && separator(t.back())) t.pop_back();
  // `top` must name a folder of `path`; otherwise only `path` itself is owned.
  bool below = t.size() <= w.size() &&
               CompareStringOrdinal(w.c_str(), static_cast<int>(t.size()), t.c_str(),
                                    static_cast<int>(t.size()), TRUE) == CSTR_EQUAL &&
               (t.size() == w.size() || separator(w[t.size()]));
  // Prefixes at least this long need the owner check. With top "C:\data" and path "C:\data\a\b",
  // "C:\data", "C:\data\a" and the whole path are all owner-checked. With top "C:\data\a",
  // "C:\data" is only checked to be a real folder.
  std::size_t owned_from = below ? t.size() : w.size();
  for (std::size_t end = w.find_first_of(L"\\/", first_folder(w));;
       end = w.find_first_of(L"\\/", end + 1)) {
    std::size_t cut = end == std::wstring::npos ? w.size() : end;
    // The root itself ("C:\" or the share) is never checked.
    if (cut > first_folder(w)) check_folder(w.substr(0, cut), cut >= owned_from);
    if (end == std::wstring::npos) return;
  }
}

}  // namespace mw::winfs
