/*
 * Reports facts about local paths without following links, plus string-only path helpers. stat
 * reads the entry itself through symlink_status, so a link lands in `other`; read_stat then turns
 * such an entry into a file when readable_file, which does follow links, finds a regular file
 * behind it. remove_file deletes only an entry that is itself a regular file. base_name and parent
 * split text by the flavour's separators and never touch the disk.
 */
#include "ops/disk.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "util/fileio.h"
#include "util/fspath.h"

namespace fs = std::filesystem;

namespace mw::ops::disk {

Stat stat(const std::string& path) {
  Stat st;
  std::error_code ec;
  fs::path p = fs_path(path);
  fs::file_status s = fs::symlink_status(p, ec);
  // A failed status leaves every flag false and size and mtime 0, which callers read as "nothing
  // there".
  if (ec) return st;
  st.file = fs::is_regular_file(s);
  st.dir = fs::is_directory(s);
  st.other = fs::exists(s) && !st.file && !st.dir;
  if (st.file) {
    auto n = fs::file_size(p, ec);
    st.size = ec ? 0 : static_cast<std::int64_t>(n);
  }
  // Asked for folders and other entries too; last_write_time follows links, and on error mtime
  // stays 0.
  auto ft = fs::last_write_time(p, ec);
  if (!ec) {
    // to_sys moves the file clock onto the system clock, so the count is seconds since the Unix
    // epoch, truncated by duration_cast.
    auto sys = std::chrono::file_clock::to_sys(ft);
    st.mtime = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  }
  return st;
}

Stat read_stat(const std::string& path) {
  Stat st = stat(path);
  // Only an `other` entry that leads to a regular file changes; files, folders and missing paths
  // come back as stat gave them, mtime included.
  if (!st.other || !readable_file(path)) return st;
  st.other = false;
  st.file = true;
  std::error_code ec;
  auto n = fs::file_size(fs_path(path), ec);
  st.size = ec ? 0 : static_cast<std::int64_t>(n);
  return st;
}

bool readable_file(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  try {
    std::error_code ec;
    // The error_code overload returns false instead of throwing; the catch covers a text that
    // fs_path cannot convert.
    return fs::is_regular_file(fs_path(path), ec);
  } catch (const std::exception&) {
    return false;  // a text that names no file on this system
  }
}

bool remove_file(const std::string& path, std::string& err) {
  std::error_code ec;
  fs::path p = fs_path(path);
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) {
    err = ec ? ec.message() : "不是普通文件";
    return false;
  }
  // remove returns false with no error when the entry vanished after the check; the fixed text
  // covers that case.
  if (!fs::remove(p, ec)) {
    err = ec ? ec.message() : "文件不存在";
    return false;
  }
  return true;
}

bool sync(const std::string& path, std::string& err) { return sync_file(fs_path(path), err); }

bool set_times(const std::string& path, std::int64_t t) { return set_file_times(fs_path(path), t); }

std::string base_name(const std::string& path, Flavor f) {
  // Windows splits on either separator, Posix on '/' only: "C:\a/b.txt" gives "b.txt", and "a/"
  // gives "".
  std::size_t i = f == Flavor::Windows ? path.find_last_of("\\/") : path.rfind('/');
  return i == std::string::npos ? path : path.substr(i + 1);
}

std::string parent(const std::string& path, Flavor f) {
  std::size_t i = f == Flavor::Windows ? path.find_last_of("\\/") : path.rfind('/');
  if (i == std::string::npos || i + 1 == path.size()) return "";
  // The root keeps its separator: "/" and "C:\", not "" and "C:".
  if (f == Flavor::Posix && i == 0) return "/";
  if (f == Flavor::Windows && i == 2 && path[1] == ':') return path.substr(0, 3);
  // "\\srv\sh\f" has a third backslash after the server name and yields "\\srv\sh"; "\\srv\sh" has
  // none and yields "".
  if (f == Flavor::Windows && path.rfind("\\\\", 0) == 0 &&
      path.find('\\', path.find('\\', 2) + 1) == std::string::npos)
    return "";  // \\server\share is a root
  return path.substr(0, i);
}

}  // namespace mw::ops::disk
