// One file, one share link: make sure the file has an object in a bucket
// (reusing a live one when allowed), presign it, and remember the link in the
// index and at the service. Service tasks, the "share" job and quick links all
// come through here.
#include "ops/disk.h"
#include "ops/ops.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace mw::ops {

namespace {

const char *const kLinks = "_marrowick/links";

std::string member(const Json &m, const char *key) {
  if (!m.is_object())
    return "";
  auto it = m.find(key);
  return it == m.end() ? "" : text_of(*it);
}

// The row of a file; a folder row counts as none (a folder has no object to
// link).
std::optional<FileRow> file_row(Host &h, const std::string &p) {
  std::optional<FileRow> r = h.db.file(p);
  if (r && r->is_dir)
    return std::nullopt;
  return r;
}

// A links key for a file whose row is archived: never the archived object's own
// key, which a migration may have taken over from an earlier link of the same
// path.
std::string fresh_key(Host &h, const std::string &p,
                      const std::string &archived_key) {
  std::string k = key(p, kLinks, h.sys);
  if (k == archived_key)
    k = key(p, std::string(kLinks) + "/" + random_hex(4), h.sys);
  return k;
}

} // namespace

Json serve(Host &h, const Json &task) {
  Json payload = task.is_object() && task.contains("payload") &&
                         task["payload"].is_object()
                     ? task["payload"]
                     : Json::object();
  std::string kind = member(task, "kind");
  if (kind != "upload")
    throw AgentError(fmt("不支持的任务类型：%s", kind.c_str()));

  std::string given = member(payload, "path");
  if (!printable(given))
    throw AgentError("文件不存在");
  std::string p = native(given, h.sys);
  std::optional<FileRow> r = file_row(h, p);
  bool arch = r && r->archived;
  bool force =
      payload.contains("force_upload") && truthy(payload["force_upload"]);
  bool local = disk::readable_file(p);

  std::string pid, k;
  // Set when a local file went up beside an archived object instead of over it:
  // the row must keep pointing at the archived object, the only copy of what
  // was there.
  bool beside_archive = false;
  if (!force && r && !r->object_key.empty() && _ok(h, r->provider_id)) {
    pid = r->provider_id;
    k = r->object_key;
    S3 s3 = _s3(h, pid);
    try {
      s3.head(k);
    } catch (const S3Error &e) {
      // Only an object known to be gone is replaced; a refusal or an outage
      // says nothing about it, and the local file may differ from what it
      // holds.
      if (e.status != 404 || !local)
        throw;
      if (arch) {
        k = fresh_key(h, p, r->object_key);
        beside_archive = true;
      }
      s3.put_file(k, p, _mime(p));
    }
  } else {
    if (!local) {
      try {
        resolve(h, p);
      } catch (const std::exception &) {
        throw AgentError("文件已不在本机，且没有可用的云端副本");
      }
      r = file_row(h, p);
      arch = r && r->archived;
    }
    std::string want = member(payload, "provider_id");
    if (want.empty() && r)
      want = r->provider_id;
    pid = pick(h, Json{{"provider_id", want}});
    k = r && r->provider_id == pid ? r->object_key : "";
    if (force || k.empty()) {
      if (arch) {
        k = fresh_key(h, p, r->object_key);
        beside_archive = true;
      } else if (k.empty()) {
        k = key(p, kLinks, h.sys);
      }
      _s3(h, pid).put_file(k, p, _mime(p));
    }
  }

  auto [url, expires_at] = link(_s3(h, pid), k);
  if (!beside_archive) {
    h.db.cloud(p, pid, k, url, expires_at, arch);
    _rcloud(h, p, pid, k, url, expires_at, arch);
  }
  return Json{{"file_id", member(payload, "file_id")},
              {"url", url},
              {"expires_at", expires_at},
              {"provider_id", pid}};
}

} // namespace mw::ops
