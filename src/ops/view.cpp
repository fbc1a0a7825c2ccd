// What the UI shows of a file: the built-in office preview (a local file to render) and
// a short-lived URL to view it in place.
#include <algorithm>

#include "ops/disk.h"
#include "ops/ops.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/home.h"
#include "util/text.h"

namespace mw::ops {

namespace {

// Exact, case-sensitive match of the extension against a list.
bool listed(const std::vector<std::string>& list, const std::string& e) {
  return std::find(list.begin(), list.end(), e) != list.end();
}

// An empty id returns "" without a database lookup. An id with no provider row also yields "", so
// callers need not check for either case.
std::string label_of(Host& h, const std::string& provider_id) {
  if (provider_id.empty()) return "";
  std::optional<Provider> p = h.db.prov(provider_id);
  return p ? p->label : "";
}

}  // namespace

// OFFICE_LOCAL is tested before OFFICE_VIEW, so an extension on both lists gets the "open it
// locally" message. The extension is returned so callers need not compute it again.
std::string _view_ext(Host& h, const std::string& path) {
  std::string e = ext(path, h.sys);
  if (listed(OFFICE_LOCAL, e))
    throw AgentError(e + " 暂不支持内置预览，请用本机 Office 或 WPS 打开");
  if (!listed(OFFICE_VIEW, e)) throw AgentError("该格式暂不支持预览");
  return e;
}

// The extension check runs first, so unsupported formats throw before the database or disk is
// touched. "size" is read from the file that openable returns, not from the user path.
Json preview(Host& h, const std::string& path) {
  std::string p = user_path(h, path);
  std::string e = _view_ext(h, p);
  std::optional<FileRow> r = h.db.file(p);
  // Stat is taken on the user path before openable runs, so "source" records whether the file was
  // already on disk.
  bool local = disk::read_stat(p).file;
  std::string file = openable(h, p);
  disk::Stat st = disk::read_stat(file);
  std::string pid = r ? r->provider_id : "";
  return Json{{"name", disk::base_name(p, h.sys.flavor())},
              {"path", p},
              {"file", file},
              {"ext", e},
              {"size", st.size},
              {"size_h", fmt_size(static_cast<double>(st.size))},
              {"source", local ? "local" : "cloud"},
              {"provider_id", pid},
              {"provider_label", label_of(h, pid)},
              {"has_cloud", r && !r->object_key.empty()}};
}

// A presigned cloud URL wins whenever the row has an object key and client yields an S3. Otherwise
// a file on disk is returned as a local path. Unlike preview, no extension check is made here.
Json viewlink(Host& h, const std::string& path) {
  std::string p = user_path(h, path);
  std::optional<FileRow> r = h.db.file(p);
  if (r && !r->object_key.empty()) {
    if (std::optional<S3> s3 = client(h, r->provider_id)) {
      std::string url = s3->presign(r->object_key, kViewTtl, "inline", _mime(p));
      return Json{{"mode", "url"},
                  {"url", url},
                  {"expires_at", now() + kViewTtl},
                  {"provider_id", r->provider_id},
                  {"name", disk::base_name(p, h.sys.flavor())},
                  {"ext", ext(p, h.sys)}};
    }
  }
  // Reached when there is no row, no object key or no client.
  if (disk::read_stat(p).file) return Json{{"mode", "local"}, {"path", p}};
  throw AgentError("文件不在本机，也没有可用的云端副本");
}

}  // namespace mw::ops
