// Path forms, extensions and kinds, sizes, child processes, drives, passwords and
// the Downloads folder. Everything the platform decides comes from the Sys passed
// in, so the Windows rules run on any system under a fake Windows.
#include "util/files.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "util/codepage.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/fspath.h"
#include "util/text.h"


namespace mw {

// Lower-case with the leading dot, as ext() returns them; kind() reports each as "archive".
const std::vector<std::string> ARCHIVE_EXT = {".zip", ".rar", ".7z",  ".tar", ".gz",
                                              ".bz2", ".xz",  ".zst", ".tgz", ".tbz2",
                                              ".txz", ".cab", ".iso"};
const std::vector<std::string> OFFICE_VIEW = {".docx", ".xlsx", ".pptx"};
const std::vector<std::string> OFFICE_LOCAL = {".doc", ".xls", ".ppt", ".wps", ".et", ".dps"};
// OFFICE_VIEW followed by OFFICE_LOCAL, written out rather than derived, so a new extension must
// be added here too; kind() reports all as "doc".
const std::vector<std::string> OFFICE_EXT = {".docx", ".xlsx", ".pptx", ".doc", ".xls",
                                             ".ppt",  ".wps",  ".et",   ".dps"};

namespace {

// ---- paths ----------------------------------------------------------------------

// Appends `rel` (split on `seps`) onto the components in `parts`; ".." never climbs
// above the root, which is kept apart by the caller.
void push_components(std::vector<std::string>& parts, std::string_view rel,
                     std::string_view seps) {
  size_t i = 0;
  // Runs while i <= size so the text after the last separator is also processed. Example:
  // "a//b/./../c" yields a, then c.
  while (i <= rel.size()) {
    size_t j = rel.find_first_of(seps, i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (c.empty() || c == ".") {
      // repeated separators and "." add nothing
    } else if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.emplace_back(c);
    }
    i = j + 1;
  }
}

// Adds `sep` before the first part only when `root` does not end in it: "/" with {usr,bin} gives
// "/usr/bin"; no parts leaves the root as is, so "C:\" keeps its separator.
std::string join(const std::string& root, const std::vector<std::string>& parts, char sep) {
  std::string out = root;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0 || (!out.empty() && out.back() != sep)) out += sep;
    out += parts[i];
  }
  return out;
}

bool is_sep_w(char c) { return c == '\\' || c == '/'; }

bool has_drive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// Windows path split into its root ("C:\", "\\server\share", "\\?\C:\") and the rest.
// A path without a full root gives an empty root; `drive` is then its drive letter
// prefix ("C:") when it has one.
struct WinParts {
  std::string root;
  std::string drive;
  bool rooted = false;  // starts with a separator (after any drive)
  std::string rest;
};

WinParts split_windows(std::string p) {
  // Forward slashes become backslashes first, so later tests need only '\'.
  for (char& c : p)
    if (c == '/') c = '\\';
  WinParts w;
  if (p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\\\.\\", 0) == 0) {
    // Device and long-path prefixes keep their next component as part of the root.
    std::string tail = p.substr(4);
    size_t k = tail.find('\\');
    std::string first = tail.substr(0, k);
    w.root = p.substr(0, 4) + first + "\\";
    w.rest = k == std::string::npos ? "" : tail.substr(k + 1);
    return w;
  }
  // UNC form: "\\srv\sh\a\b" gives root "\\srv\sh" and rest "a\b"; a path naming only the server
  // keeps just "\\srv".
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    size_t s1 = p.find('\\', 2);
    std::string server = p.substr(2, s1 == std::string::npos ? std::string::npos : s1 - 2);
    std::string share, rest;
    if (s1 != std::string::npos) {
      size_t s2 = p.find('\\', s1 + 1);
      share = p.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
      if (s2 != std::string::npos) rest = p.substr(s2 + 1);
    }
    w.root = "\\\\" + server + (share.empty() ? "" : "\\" + share);
    w.rest = rest;
    return w;
  }
  if (has_drive(p)) {
    w.drive = p.substr(0, 2);
    p = p.substr(2);
  }
  w.rooted = !p.empty() && p[0] == '\\';
  // "C:\x" gives root "C:\" and rest "\x", whose leading separator push_components skips; "C:x"
  // keeps drive "C:" and rest "x".
  if (w.rooted && !w.drive.empty()) {
    w.root = w.drive + "\\";
    w.drive.clear();
  }
  w.rest = p;
  return w;
}

bool same_drive(const std::string& a, const std::string& b) {
  // Compares the first two characters case-insensitively, so "c:" matches root "C:\" but not a UNC
  // root.
  return a.size() >= 2 && b.size() >= 2 && ascii_lower(a.substr(0, 2)) == ascii_lower(b.substr(0, 2));
}

std::string native_windows(std::string p, Sys& sys) {
  if (p == "~" || (p.size() > 1 && p[0] == '~' && is_sep_w(p[1])))
    p = sys.home_dir() + p.substr(1);
  WinParts w = split_windows(p);
  // Only paths without a full root reach here and are resolved against a working directory.
  if (w.root.empty()) {
    WinParts base = split_windows(sys.cwd());
    if (!w.drive.empty() && !same_drive(w.drive, base.root)) {
      // "D:x" with the working directory on another drive: Windows keeps a working
      // directory per drive in the hidden variable "=D:"; without it, the drive's root.
      auto per_drive = sys.getenv("=" + w.drive.substr(0, 1) + ":");
      // Example: working directory "C:\work", input "D:x" and no "=D:" give base "D:\" and result
      // "D:\x".
      if (per_drive && has_drive(*per_drive))
        base = split_windows(*per_drive);
      else
        base = split_windows(w.drive + "\\");
    }
    if (w.rooted) {
      w.root = base.root;  // "\x" is relative to the working directory's root
    } else {
      w.root = base.root;
      // Example: working directory "C:\work\b" and "..\a" give rest "work\b\..\a", which resolves
      // to "C:\work\a".
      w.rest = base.rest + "\\" + w.rest;
    }
  }
  std::vector<std::string> parts;
  push_components(parts, w.rest, "\\");
  return join(w.root, parts, '\\');
}

std::string native_posix(std::string p, Sys& sys) {
  // "~user" is left as written; a relative path, "" included, gets the working directory:
  // "/home/u" and "a/../b" give "/home/u/b".
  if (p == "~" || p.rfind("~/", 0) == 0) p = sys.home_dir() + p.substr(1);
  if (p.empty() || p[0] != '/') p = sys.cwd() + "/" + p;
  std::vector<std::string> parts;
  push_components(parts, p, "/");
  return join("/", parts, '/');
}

// ---- decoding -------------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one. `maximal` gets
// how many bytes form the longest prefix of a valid sequence, which one U+FFFD stands
// for (the Unicode recommended practice).
size_t utf8_seq(std::string_view s, size_t i, size_t& maximal) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  maximal = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // The lead byte sets the count of continuation bytes and, through lo/hi, the range of the first;
  // C0, C1, F5 to FF and stray continuation bytes fail with maximal 1.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // These bounds rule out overlong forms after E0 and F0, surrogates after ED and code points
    // above U+10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; k++) {
    // A sequence cut off by the end fails with maximal counting the bytes present: a trailing E2
    // 82 gives maximal 2, one U+FFFD for both.
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    maximal = k + 1;
  }
  return need + 1;
}

std::string utf8_replace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t maximal = 1;
    size_t n = utf8_seq(s, i, maximal);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Advances by at least one byte, so the loop ends; C0 80 gives two U+FFFD.
      i += maximal;
    }
  }
  return out;
}

}  // namespace

std::string native(std::string_view p, Sys& sys) {
  return sys.flavor() == Flavor::Windows ? native_windows(std::string(p), sys)
                                         : native_posix(std::string(p), sys);
}

// Windows keys match regardless of case: "C:\A" and "c:\a" give one key.
std::string pkey(std::string_view p, Sys& sys) {
  std::string n = native(p, sys);
  return sys.flavor() == Flavor::Windows ? lower(n) : n;
}

std::string ext(std::string_view p, Sys& sys) {
  // On POSIX a backslash belongs to the name: "a\b.txt" gives ".txt".
  size_t slash = sys.flavor() == Flavor::Windows ? p.find_last_of("/\\") : p.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // Leading dots are skipped, so "..bashrc" gives ""; "a.tar.gz" gives ".gz", "x." gives ".".
  size_t start = name.find_first_not_of('.');
  if (start == std::string_view::npos) return "";
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) return "";
  return lower(name.substr(dot));
}

std::string kind(std::string_view e) {
  // Built once; searched in order, first match wins. The input is lower-cased, so ".PDF" gives
  // "pdf".
  static const std::vector<std::pair<const char*, std::vector<std::string>>> kinds = {
      {"pdf", {".pdf"}},
      {"audio", {".mp3", ".m4a", ".wav", ".flac", ".aac", ".ogg", ".wma"}},
      {"video", {".mp4", ".mkv", ".avi", ".mov", ".wmv", ".flv", ".webm"}},
      {"image", {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".heic"}},
      {"doc", [] {
         auto v = OFFICE_EXT;
         v.insert(v.end(), {".txt", ".md", ".json", ".csv"});
         return v;
       }()},
      {"archive", ARCHIVE_EXT},
  };
  std::string le = lower(e);
  for (const auto& [name, exts] : kinds)
    for (const auto& x : exts)
      if (x == le) return name;
  return "other";
}

std::string fmt_size(std::optional<double> n) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double v = n.value_or(0);
  size_t u = 0;
  // Stops below 1024 or at PB: 1536 gives "1.5 KB", 1024 gives "1.0 KB", 1023.9 gives "1023 B".
  while (u + 1 < std::size(units) && !(v < 1024)) {
    v /= 1024;
    u++;
  }
  char buf[64];
  if (u == 0)
    std::snprintf(buf, sizeof(buf), "%lld B", static_cast<long long>(std::trunc(v)));
  else
    std::snprintf(buf, sizeof(buf), "%.1f %s", v, units[u]);
  return buf;
}

void openpath(const std::string& path, Sys& sys) {
  try {
    sys.open_default(path);
  } catch (const std::exception&) {
    throw AgentError("系统中没有可打开该文件的应用，请设置默认应用或安装支持该格式的软件");
  }
}

PopenResult popen(const std::vector<std::string>& argv, bool wait, double timeout, Sys& sys) {
  ProcResult r = sys.run(argv, wait, timeout);
  // stdout and stderr are decoded separately, so each may be read in a different encoding.
  return PopenResult{r.status, decode_output(r.out), decode_output(r.err)};
}

std::string decode_output(std::string_view raw) {
  // Valid UTF-8 (ASCII included) comes back byte for byte; the code-page decoder runs only
  // otherwise.
  if (valid_utf8(raw)) return std::string(raw);
  if (auto s = decode_codepages(raw)) return *s;
  return utf8_replace(raw);
}

std::vector<std::string> drives(Sys& sys) {
  if (sys.flavor() != Flavor::Windows) return {sys.home_dir()};
  std::vector<std::string> out;
  std::uint32_t mask = sys.drive_mask();
  // Bit i stands for letter 'A' + i: mask 0b100 gives "C:\".
  for (int i = 0; i < 26; i++) {
    if (!(mask & (1u << i))) continue;
    std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
    std::optional<int> t = sys.drive_type(root);
    // Types 2 and 3 are kept, as is a drive whose type could not be read.
    if (!t || *t == 2 || *t == 3) out.push_back(root);
  }
  return out;
}

std::string free_drive(Sys& sys) {
  if (sys.flavor() != Flavor::Windows) return "";
  std::uint32_t mask = sys.drive_mask();
  // A to F are not offered; with Z taken and Y free the result is "Y:".
  for (char c = 'Z'; c >= 'G'; c--)
    if (!(mask & (1u << (c - 'A')))) return std::string(1, c) + ":";
  return "";
}

std::string password(std::size_t length) {
  static const std::string alphabet =
      "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  static_assert(256 / 57 * 57 == 228);
  // Bytes at or above 228 would favour the first 28 characters, so they are drawn again.
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    // Eight spare bytes per round cover most rejections (28 of 256 byte values), so another round
    // is seldom needed.
    std::string bytes = random_bytes(length - out.size() + 8);
    for (unsigned char b : bytes) {
      if (b >= 228) continue;
      out += alphabet[b % alphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string downloads(Sys& sys) {
  if (sys.flavor() == Flavor::Windows) {
    try {
      // The value may hold environment references, so it is expanded before normalising; a missing
      // or empty value falls through.
      auto v = sys.reg_read(Hive::CurrentUser,
                            "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                            "{374DE290-123F-4565-9164-39C4925E467B}");
      if (v && !v->empty()) return native(sys.expand_env(*v), sys);
    } catch (const std::exception&) {
      // an unreadable registry falls back to the home folder
    }
  }
  std::string home = sys.home_dir();
  std::string sep = sys.flavor() == Flavor::Windows ? "\\" : "/";
  std::string dir = home + sep + "Downloads";
  std::string zh = home + sep + "下载";
  std::error_code ec;
  namespace fs = std::filesystem;
  // 下载 is taken only when Downloads is not a directory and it is; errors count as "not a
  // directory", and with neither present the Downloads path is returned.
  if (!fs::is_directory(fs_path(dir), ec) && fs::is_directory(fs_path(zh), ec)) dir = zh;
  return native(dir, sys);
}

std::string safe_name(std::string_view s, std::size_t limit) {
  static const std::string_view bad = "\\/:*?\"<>|\r\n\t";
  std::string kept;
  kept.reserve(s.size());
  for (char c : s)
    if (bad.find(c) == std::string_view::npos) kept += c;
  std::string t = trim(kept);
  // Dots go after trimming: "  ..a:b?.. " becomes "ab", and only dots becomes "file".
  size_t a = t.find_first_not_of('.');
  if (a == std::string::npos) {
    t.clear();
  } else {
    size_t b = t.find_last_not_of('.');
    t = t.substr(a, b - a + 1);
  }
  if (t.empty()) t = "file";
  return u8cut(t, limit);
}

bool is_http(std::string_view s) {
  return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

}  // namespace mw
