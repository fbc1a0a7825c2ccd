// Share links for the UI: the "share" job and the quick link, which also
// reaches files that exist only in a cloud folder of the virtual drive.
#include "agent/agent.h"
#include "ops/disk.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/text.h"

namespace mw {

namespace {

// A missing or null drive_cloud counts as on; only a value that truthy rejects turns it off.
bool drive_cloud_on(const Json &c) {
  auto it = c.find("drive_cloud");
  return it == c.end() || it->is_null() || truthy(*it);
}

// An empty id gives an empty label without a lookup, and so does an id the index doesn't know.
std::string label_of(DB &db, const std::string &provider_id) {
  if (provider_id.empty())
    return "";
  std::optional<Provider> p = db.prov(provider_id);
  return p ? p->label : "";
}

// The text after the last slash, backslashes counting as slashes.
std::string last_part(std::string p) {
  for (char &c : p)
    if (c == '\\')
      c = '/';
  std::size_t at = p.rfind('/');
  return at == std::string::npos ? p : p.substr(at + 1);
}

// A path the user asked about, in native form. A NUL or another control
// character names no file the user could have picked.
std::string asked_path(const std::string &path, Sys &sys) {
  if (trim(path).empty())
    throw AgentError("缺少文件路径");
  if (!ops::printable(path))
    throw AgentError("文件不存在");
  return native(path, sys);
}

} // namespace

// Accepts the path if it is readable here or indexed as a non-folder with an object key.
// force_upload is evaluated again inside the job, so it reflects the disk when the job runs, not
// when it was queued.
std::string Agent::share(const std::string &path,
                         const std::string &provider_id) {
  std::string p = asked_path(path, sys_);
  std::optional<FileRow> r = db_->file(p);
  bool cloud = r && !r->is_dir && !r->object_key.empty();
  if (!ops::disk::readable_file(p) && !cloud)
    throw AgentError("文件不存在");
  return jobs_->add("share", [this, p, provider_id](Job &j) -> Json {
    j.up({{"message", "正在上传并创建链接"}});
    Json task{{"kind", "upload"},
              {"payload",
               {{"path", p},
                {"file_id", ""},
                {"provider_id", provider_id},
                {"force_upload", ops::disk::readable_file(p)}}}};
    ops::Host h = host();
    return ops::serve(h, task);
  });
}

// Tried in order: a usable index row, then a cloud-only row of the virtual drive, then a readable
// local file uploaded afresh, then the row's existing object if its provider passes ops::_ok.
Json Agent::quicklink(const std::string &path, const std::string &provider_id) {
  std::string p = asked_path(path, sys_);
  ops::Host h = host();
  std::optional<FileRow> r = db_->file(p);
  // Folders are handled as if unindexed, so they go to the drive lookup and then to the errors.
  if (r && r->is_dir)
    r.reset();
  if (!r) {
    if (auto found = drive_->cloud_row(p)) {
      const auto &[pid, row] = *found;
      auto [url, expires_at] = ops::link(ops::_s3(h, pid), row.object_key);
      return Json{{"url", url},
                  {"expires_at", expires_at},
                  {"provider_id", pid},
                  {"provider_label", label_of(*db_, pid)},
                  {"name", last_part(p)}};
    }
    // With the cloud drive on, a path that has cloud parts but no row with an object gets its own
    // error instead of "file missing".
    if (drive_cloud_on(cfg()) && !drive_->cloud_parts(p).empty())
      throw AgentError("虚拟盘文件没有可用的云端对象");
  }
  std::string name = ops::disk::base_name(p, sys_.flavor());
  bool local = ops::disk::readable_file(p);
  if (!local && !(r && !r->object_key.empty()))
    throw AgentError("文件不存在");

  if (local) {
    // An empty provider id lets ops::pick_link choose. The answer names the provider that the
    // upload result reports.
    std::string pid = provider_id.empty() ? ops::pick_link(h) : provider_id;
    Json task{{"kind", "upload"},
              {"payload",
               {{"path", p}, {"provider_id", pid}, {"force_upload", true}}}};
    Json res = ops::serve(h, task);
    std::string used = text_of(res.value("provider_id", Json("")));
    return Json{{"url", text_of(res.value("url", Json("")))},
                {"expires_at", res.value("expires_at", Json(0))},
                {"provider_id", used},
                {"provider_label", label_of(*db_, used)},
                {"name", name}};
  }
  // A file known only to the index needs a provider id that ops::_ok accepts; otherwise control
  // falls through to the final error.
  if (!r->provider_id.empty() && ops::_ok(h, r->provider_id)) {
    auto [url, expires_at] =
        ops::link(ops::_s3(h, r->provider_id), r->object_key);
    return Json{{"url", url},
                {"expires_at", expires_at},
                {"provider_id", r->provider_id},
                {"provider_label", label_of(*db_, r->provider_id)},
                {"name", name}};
  }
  throw AgentError("文件不在本机，也没有可用的云端副本");
}

} // namespace mw
