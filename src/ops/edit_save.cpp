// Saving an edit: a changed working file goes up as a new object version, the index
// follows it, and the previous version is deleted only once the new one is in place.
#include "ops/disk.h"
#include "ops/edit_state.h"
#include "ops/ops.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/home.h"
#include "util/log.h"

namespace mw::ops {

namespace {

void refresh_row(Host& h, const std::string& p, const disk::Stat& st) {
  std::string e = ext(p, h.sys);
  h.db.put({Json{{"path", p},
                 {"parent", disk::parent(p, h.sys.flavor())},
                 {"name", disk::base_name(p, h.sys.flavor())},
                 {"is_dir", false},
                 {"size", st.size},
                 {"ext", e},
                 {"kind", kind(e)},
                 {"mtime", st.mtime}}});
}

// The state's working path, when it is one this edit may read: the file itself for an
// edit in place, the expected working copy for a cloud edit. Anything else (a state
// file changed behind the agent's back) names no edit of this file.
std::optional<std::string> work_of(Host& h, const EditState& s, const std::string& p,
                                   const EditPlace& place) {
  std::string work;
  try {
    work = user_path(h, s.work);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (s.source == "local" && pkey(work, h.sys) == pkey(p, h.sys)) return work;
  if (s.source == "cloud" && work == work_copy(place.folder, place.id, p, h.sys)) return work;
  return std::nullopt;
}

// The new version must be in the bucket with all its bytes before the old one goes:
// the old object may be the only other copy of the file.
void check_uploaded(const S3& s3, const std::string& key, std::int64_t size) {
  net::Headers hd = s3.head(key);
  std::string len = S3::header(hd, "Content-Length");
  if (len != std::to_string(size)) throw AgentError("新版本未能在云端确认，旧对象未删除");
}

}  // namespace

Json saveedit(Host& h, const std::string& path) {
  std::string p = user_path(h, path);
  _view_ext(h, p);
  EditPlace place = _edit_state(h, p);
  std::optional<EditState> state = read_state(place.state);
  if (!state || state->orig.empty() || pkey(state->orig, h.sys) != pkey(p, h.sys))
    throw AgentError(kNoEdit);
  std::optional<std::string> work = work_of(h, *state, p, place);
  if (!work) throw AgentError(kNoEdit);
  disk::Stat st = disk::read_stat(*work);
  if (!st.file) throw AgentError("编辑临时文件已不存在，请重新打开");

  std::string digest = _sha(*work);
  if (digest == state->sha1)
    return Json{
        {"changed", false},
        {"uploaded", false},
        {"path", p},
        {"message", "未检测到修改。请在本机 Office / WPS 中保存文件后再点「完成并上传」。"}};
  if (st.size == 0) throw AgentError("文件内容为空，已取消上传");

  std::optional<FileRow> r = h.db.file(p);
  std::string old_key = r && !r->object_key.empty() ? r->object_key : state->object_key;
  std::string old_pid = r && !r->provider_id.empty() ? r->provider_id : state->provider_id;
  std::optional<S3> old_s3 = old_key.empty() ? std::nullopt : client(h, old_pid);
  bool has_cloud = old_s3.has_value();
  const bool local = state->source == "local";

  if (local && !has_cloud) {
    refresh_row(h, p, st);
    state->sha1 = digest;
    state->size = st.size;
    state->mtime = st.mtime;
    state->saved_at = now();
    try {
      write_state(place.state, *state);
    } catch (const std::exception& e) {
      logf("edit state: %s", std::string(e.what()));
    }
    return Json{{"changed", true},
                {"uploaded", false},
                {"path", p},
                {"size", st.size},
                {"size_h", fmt_size(static_cast<double>(st.size))},
                {"message", "本机文件已保存；该文件尚未迁出到云端。"}};
  }

  std::string pid = has_cloud ? old_pid : pick(h, Json::object());
  S3 s3 = has_cloud ? *old_s3 : _s3(h, pid);
  std::string new_key = _vkey(h, p, pid == old_pid ? old_key : "");
  s3.put_file(new_key, *work, _mime(p));

  // A copy on disk other than the one just uploaded is stale: left as "both", a later
  // migration would upload it over the new version. It counts only when it is the
  // same content.
  bool archived;
  if (local) {
    archived = !disk::read_stat(p).file;
  } else {
    archived = true;
    try {
      archived = !(disk::read_stat(p).file && _sha(p) == digest);
    } catch (const std::exception&) {
    }
  }
  refresh_row(h, p, st);
  h.db.cloud(p, pid, new_key, "", 0, archived);

  std::string delete_error;
  if (!old_key.empty() && old_key != new_key) {
    if (old_s3) {
      try {
        check_uploaded(s3, new_key, st.size);
        old_s3->del(old_key);
        h.db.cd_del_key(old_key);
      } catch (const std::exception& e) {
        delete_error = _err(e);
      }
    } else {
      delete_error = "原云存储密钥不可用，旧对象未删除";
    }
  }

  const std::string log_id = "sv" + random_hex(8);
  Json detail{{"path", p},          {"provider_id", pid},      {"old_provider_id", old_pid},
              {"old_key", old_key}, {"new_key", new_key},      {"size", st.size},
              {"bytes", st.size},   {"source", state->source}, {"edited_at", now()}};
  if (!delete_error.empty()) detail["old_delete_error"] = delete_error;
  h.db.log(log_id, pid, "save", 1, detail);

  state->sha1 = digest;
  state->size = st.size;
  state->mtime = st.mtime;
  state->provider_id = pid;
  state->object_key = new_key;
  state->archived = archived ? 1 : 0;
  state->saved_at = now();
  try {
    write_state(place.state, *state);
  } catch (const std::exception& e) {
    logf("edit state: %s", std::string(e.what()));
  }
  logf("edit save: %s -> %s", p, new_key);

  std::optional<Provider> prov = h.db.prov(pid);
  std::string message = "已上传新版本并更新云端记录";
  if (!delete_error.empty()) message += "；旧对象删除失败";
  return Json{{"changed", true},
              {"uploaded", true},
              {"path", p},
              {"provider_id", pid},
              {"provider_label", prov ? prov->label : ""},
              {"key", new_key},
              {"old_key", old_key},
              {"size", st.size},
              {"size_h", fmt_size(static_cast<double>(st.size))},
              {"log_id", log_id},
              {"delete_error", delete_error},
              {"message", message}};
}

}  // namespace mw::ops
