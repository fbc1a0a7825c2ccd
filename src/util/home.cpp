/*
 * Works out the per-user data directory from environment variables and the platform, creates it
 * owner-only, and formats epoch seconds as text. data_dir() only computes the path; home() creates
 * it and ignores failure, while ensure() throws on the first folder it cannot create.
 */
#include "util/home.h"

#include <cstdlib>
#include <ctime>
#include <system_error>

#include "sys/sys.h"
#include "util/fileio.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/tm.h"

namespace fs = std::filesystem;

namespace mw {

std::string data_dir(Sys& sys) {
  std::string sep = sys.flavor() == Flavor::Windows ? "\\" : "/";
  // MW_HOME wins over every platform rule, Windows included, and is normalised like the other
  // results.
  if (auto h = sys.getenv("MW_HOME"); h && !h->empty()) return native(*h, sys);
  if (sys.flavor() == Flavor::Windows) {
    auto app = sys.getenv("APPDATA");
    return native(((app && !app->empty()) ? *app : sys.home_dir()) + sep + "Marrowick", sys);
  }
  if (sys.os_name() == "Darwin")
    return native(sys.home_dir() + "/Library/Application Support/Marrowick", sys);
  auto xdg = sys.getenv("XDG_CONFIG_HOME");
  std::string base = (xdg && !xdg->empty()) ? *xdg : sys.home_dir() + "/.config";
  return native(base + "/marrowick", sys);
}

// The data directory and all in it are the user's alone: it holds the index of their
// files, logs that quote what they upload, and staged uploads.
fs::path home() {
  fs::path p = fs_path(data_dir(sys_default()));
  std::error_code ec;
  // The error is dropped, so the path comes back even when creation failed; a later open of a file
  // inside reports it.
  make_private_dir(p, ec);
  return p;
}

fs::path path(std::initializer_list<std::string> names) {
  fs::path p = home();
  // Each name goes through fs_path, so non-ASCII names keep their characters on Windows.
  for (const auto& n : names) p /= fs_path(n);
  return p;
}

void ensure() {
  fs::path h = fs_path(data_dir(sys_default()));
  // The data directory comes first in the list, so it exists before its three subfolders are made.
  for (const fs::path& d : {h, h / "cache", h / "logs", h / "tmp"}) {
    std::error_code ec;
    make_private_dir(d, ec);
    if (ec) throw fs::filesystem_error("cannot create the data directory", d, ec);
  }
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string local_time(std::int64_t t, const char* fmt) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm = local_tm(tt);
  char buf[128];
  // strftime returns 0 when the text does not fit in 128 bytes, which yields "".
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string utc_time(std::int64_t t, const char* fmt) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm = utc_tm(tt);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace mw
