// What the platform implementations share: the defaults of the mapping and repair
// calls, for systems that have no drive letters. The Windows implementation
// defines its own write_new and self_exe.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "sys/sys.h"

namespace mw {

namespace fs = std::filesystem;

namespace {

// Building the path from a u8string makes the bytes count as UTF-8 rather than the native narrow
// encoding.
fs::path to_path(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

Sys::MapResult Sys::net_map(const std::string&, const std::string&, const std::string&,
                            const std::string&) {
  // A nonzero code, so callers treat the mapping as failed.
  return MapResult{50, "drive letters exist only on Windows"};
}

std::optional<std::string> Sys::net_remote(const std::string&) { return std::nullopt; }

std::string Sys::system_dir() { return ""; }

void Sys::list_dir(const std::string& path) {
  std::error_code ec;
  // Constructing the iterator opens the folder, so an unreadable one shows in ec; no entry is
  // read.
  fs::directory_iterator it(to_path(path), ec);
  if (ec) throw std::runtime_error(ec.message());
}

void Sys::secure_dir(const std::string& path) {
  fs::path p = to_path(path);
  std::error_code ec;
  // symlink_status does not follow a link, so a link to a folder is rejected as not a real folder.
  fs::file_status st = fs::symlink_status(p, ec);
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) throw std::runtime_error("not a real folder: " + path);
    return;
  }
  fs::create_directories(p, ec);
  if (ec) throw std::runtime_error(ec.message());
  // Only the last folder gets owner-only access (0700); any parents created keep the default mode.
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
}

#ifndef _WIN32
void Sys::write_new(const std::string& path, const std::string& bytes) {
  // The "x" mode fails when anything already exists at the path.
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (!f) throw std::runtime_error(std::strerror(errno));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs even after a short write, so the file is closed before either failure throws.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("write failed: " + path);
}

std::string Sys::self_exe() {
  std::error_code ec;
  // Where /proc is absent, ec is set and the empty path gives "".
  std::u8string s = fs::read_symlink("/proc/self/exe", ec).u8string();
  return std::string(s.begin(), s.end());
}
#endif

}  // namespace mw
