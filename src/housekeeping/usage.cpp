#include <filesystem>
#include <system_error>

#include "housekeeping/housekeeping.h"
#include "scan/folder.h"
#include "util/fspath.h"
#include "util/home.h"

namespace mw::housekeeping {

namespace fs = std::filesystem;

namespace {

// One listing per folder and one status per file, taken relative to the open
// folder (on Windows the listing itself carries the sizes): a data directory of
// a hundred thousand files is measured in well under a second.
void add_folder(const std::string& dir, Size& s) {
  scan::Folder f(dir);
  if (!f.ok()) return;
  for (const scan::Listed& l : f.list()) {
    if (l.type == scan::Listed::Type::Dir) {
      add_folder(utf8(fs_path(dir) / fs_path(l.name)), s);
      continue;
    }
    if (l.type != scan::Listed::Type::Other) continue;  // a folder link is not followed
    auto st = f.own_stat(l.name);
    if (!st || !st->regular) continue;
    s.bytes += st->size;
    s.files += 1;
  }
}

}  // namespace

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
  if (fs::is_directory(st)) add_folder(path, s);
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
