// The archive files in the user's Downloads folder, for the UI's "recent downloads".
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ops/disk.h"
#include "ops/ops.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/fspath.h"

namespace fs = std::filesystem;

namespace mw::ops {

Json downloads(Host& h) {
  const std::string d = mw::downloads(h.sys);
  std::error_code ec;
  if (!fs::is_directory(fs_path(d), ec)) throw AgentError("没有找到下载目录");
  fs::directory_iterator it(fs_path(d), ec), end;
  if (ec) {
    if (ec == std::errc::permission_denied) throw AgentError("没有权限读取下载目录");
    throw AgentError("没有找到下载目录");
  }
  const std::string sep = h.sys.flavor() == Flavor::Windows ? "\\" : "/";
  std::vector<Json> all;
  std::int64_t bytes = 0;
  // increment(ec) ends the loop at the first failing step; rows gathered before it are kept.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name;
    try {
      name = utf8(it->path().filename());
    } catch (const std::exception&) {
      continue;  // a name Windows holds as broken UTF-16 names nothing we can show
    }
    std::string e = ext(name, h.sys);
    // Only names whose extension is in ARCHIVE_EXT are kept; everything else is skipped before any
    // stat.
    if (std::find(ARCHIVE_EXT.begin(), ARCHIVE_EXT.end(), e) == ARCHIVE_EXT.end()) continue;
    std::string p = native(d + sep + name, h.sys);
    disk::Stat st = disk::stat(p);
    if (!st.file) continue;  // links are not followed, and a failed stat says "no file"
    std::optional<FileRow> r = h.db.file(p);
    // An index row counts as in the cloud only with a nonempty object key, and only then can it
    // report archived.
    bool cloud = r && !r->object_key.empty();
    all.push_back(Json{{"name", name},
                       {"path", p},
                       {"ext", e},
                       {"size", st.size},
                       {"size_h", fmt_size(static_cast<double>(st.size))},
                       {"mtime", st.mtime},
                       {"indexed", r.has_value()},
                       {"has_cloud", cloud},
                       {"archived", cloud && r->archived}});
    // The byte total covers every archive found, including those later cut off by the limit.
    bytes += st.size;
  }
  // A permission error is raised only when nothing was listed; after some rows, a partial list is
  // returned.
  if (ec && all.empty() && ec == std::errc::permission_denied)
    throw AgentError("没有权限读取下载目录");
  // Newest first; stable_sort keeps directory order among equal mtimes.
  std::stable_sort(all.begin(), all.end(), [](const Json& a, const Json& b) {
    return a["mtime"].get<std::int64_t>() > b["mtime"].get<std::int64_t>();
  });
  // Counted before truncation, so with 250 archives and a limit of 100, 100 are listed and total
  // is 250.
  const auto total = static_cast<std::int64_t>(all.size());
  if (all.size() > kDownloadsLimit) all.resize(kDownloadsLimit);
  Json list = Json::array();
  for (Json& j : all) list.push_back(std::move(j));
  return Json{{"path", d}, {"archives", list}, {"total", total}, {"bytes", bytes}};
}

}  // namespace mw::ops
