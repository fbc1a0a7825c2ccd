#include <filesystem>
#include <system_error>

#include "housekeeping/housekeeping.h"
#include "util/fspath.h"
#include "util/home.h"

namespace mw::housekeeping {

namespace fs = std::filesystem;

Size size_of(const std::string& path) {
  Size s;
  std::error_code ec;
  fs::path p = fs_path(path);
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec) return s;
  if (fs::is_regular_file(st)) {
    auto n = fs::file_size(p, ec);
    if (!ec) s = {static_cast<std::int64_t>(n), 1};
    return s;
  }
  if (!fs::is_directory(st)) return s;
  fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2) || e2 || it->is_symlink(e2)) continue;
    auto n = it->file_size(e2);
    if (e2) continue;
    s.bytes += static_cast<std::int64_t>(n);
    s.files += 1;
  }
  return s;
}

Json usage(const Targets& extra) {
  Targets all = {
      {"tmp", utf8(path("tmp"))}, {"cache", utf8(path("cache"))}, {"logs", utf8(path("logs"))}};
  all.insert(all.end(), extra.begin(), extra.end());
  Json targets = Json::object();
  std::int64_t total = 0, files = 0;
  for (const auto& [name, p] : all) {
    Size s = size_of(p);
    targets[name] = Json{{"path", p}, {"bytes", s.bytes}, {"files", s.files}};
    total += s.bytes;
    files += s.files;
  }
  return Json{{"targets", targets}, {"total", total}, {"files", files}};
}

}  // namespace mw::housekeeping
