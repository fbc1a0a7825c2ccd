// Migrating back: choose entries (by log, provider, paths or all), download each to the
// path it came from, mark its row local again and, unless asked to keep it, delete the
// cloud copy.
#include <map>

#include "ops/disk.h"
#include "ops/ops.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace mw::ops {

namespace {

std::int64_t whole(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) return parse_int(v.get<std::string>()).value_or(0);
  return 0;
}

std::string text(const Json& m, const char* key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  return it == m.end() ? "" : text_of(*it);
}

Json entry_of(const FileRow& r) {
  return Json{{"path", r.path}, {"key", r.object_key}, {"provider_id", r.provider_id},
              {"size", r.size}, {"mtime", r.mtime}};
}

std::vector<std::string> first(const std::vector<std::string>& errors) {
  return {errors.begin(), errors.begin() + std::min(errors.size(), kMaxErrors)};
}

// A printable name for an error line, whatever the manifest held.
std::string shown_name(const std::string& p, Flavor f) {
  std::string b = shown_path(disk::base_name(p, f));
  return b.empty() ? shown_path(p) : b;
}

// With overwrite off, a local file is taken for the one in the bucket only when size
// and modification time (to the second) both match the record. Anything else at the
// path is the user's and stays; so does the cloud copy, the only other copy there is.
bool already_back(const disk::Stat& st, std::int64_t size, std::int64_t mtime) {
  return st.file && st.size == size && st.mtime == mtime;
}

}  // namespace

Json _log(Host& h, const std::string& log_id) {
  if (std::optional<LogRow> row = h.db.getlog(log_id)) {
    Json j = row->to_json();
    if (!j.contains("detail") || !j["detail"].is_object()) j["detail"] = Json::object();
    return j;
  }
  auto api = h.api();
  if (!api->token.empty()) {
    try {
      Json reply = api->call("GET", "/api/logs?limit=200");
      Json logs = reply.value("logs", Json::array());
      if (logs.is_array())
        for (const Json& l : logs)
          if (l.is_object() && l.contains("id") && text_of(l["id"]) == log_id) return l;
    } catch (const std::exception&) {
    }
  }
  throw AgentError("找不到迁出日志");
}

std::vector<Json> _manifest(Host& h, const Json& log) {
  Json detail = log.is_object() && log.contains("detail") ? log["detail"] : Json::object();
  if (detail.is_string()) {
    try {
      detail = parse_json(detail.get<std::string>());
    } catch (const std::exception&) {
      detail = Json::object();
    }
  }
  if (!detail.is_object()) detail = Json::object();

  Json map = Json::object();
  if (detail.contains("manifests") && detail["manifests"].is_object()) {
    map = detail["manifests"];
  } else {
    std::string one = text(detail, "manifest");
    std::string pid = text(log, "provider_id");
    if (!one.empty() && !pid.empty()) map[pid] = one;
  }

  std::vector<Json> entries;
  for (auto it = map.begin(); it != map.end(); ++it) {
    std::string pid = it.key();
    std::string k = text_of(it.value());
    if (k.empty() || !_ok(h, pid)) throw AgentError("缺少日志所属云存储的密钥，无法读取云端日志");
    std::string body = u8replace(_s3(h, pid).get_bytes(k, kManifestLimit));
    for (const std::string& raw : split(body, '\n')) {
      std::string line = trim(raw);
      if (line.empty()) continue;
      Json j;
      try {
        j = parse_json(line);
      } catch (const std::exception&) {
        continue;
      }
      if (!j.is_object()) continue;
      std::string path = text(j, "path"), key = text(j, "key");
      if (path.empty() || key.empty()) continue;
      std::string owner = text(j, "provider_id");
      entries.push_back(Json{{"path", path}, {"key", key}, {"provider_id", owner.empty() ? pid : owner},
                             {"size", j.contains("size") ? whole(j["size"]) : 0},
                             {"mtime", j.contains("mtime") ? whole(j["mtime"]) : 0}});
    }
  }
  if (!entries.empty()) return entries;
  for (const FileRow& r : h.db.arch()) entries.push_back(entry_of(r));
  return entries;
}

Json restore(Host& h, Job& job, const Json& opts) {
  Json o = opts.is_object() ? opts : Json::object();
  std::string log_id = text(o, "log_id");
  std::vector<std::string> paths = option_paths(o);
  std::string opt_pid = text(o, "provider_id");
  bool all = o.contains("all") && truthy(o["all"]);

  std::vector<Json> entries;
  std::string def;
  if (!log_id.empty()) {
    Json log = _log(h, log_id);
    entries = _manifest(h, log);
    def = text(log, "provider_id");
  } else if (!paths.empty()) {
    for (const FileRow& r : collect(h, paths))
      if (!r.is_dir && r.archived && !r.object_key.empty()) entries.push_back(entry_of(r));
    def = opt_pid;
  } else if (!opt_pid.empty() || all) {
    for (const FileRow& r : h.db.arch(opt_pid)) entries.push_back(entry_of(r));
    def = opt_pid;
  } else {
    throw AgentError("请选择迁出日志、云存储或具体文件");
  }
  if (entries.empty()) throw AgentError("没有可迁回的文件");

  bool keep = o.contains("keep_cloud") && truthy(o["keep_cloud"]);
  bool skip = !(o.contains("overwrite") && truthy(o["overwrite"]));
  const auto n = static_cast<std::int64_t>(entries.size());
  job.up({{"total", n}, {"progress", 0}, {"message", fmt("准备迁回 %lld 个文件", (long long)n)}});

  std::map<std::string, S3> clients;
  std::vector<std::string> errors;
  std::int64_t moved = 0, done = 0;
  Flavor f = h.sys.flavor();
  // One entry; every failure lands in `errors` and the run goes on.
  auto bring_back = [&](const Json& e) {
    std::string p = text(e, "path");
    std::string k = text(e, "key");
    std::int64_t size = whole(e.value("size", Json(0)));
    std::int64_t mtime = whole(e.value("mtime", Json(0)));
    std::string pid = text(e, "provider_id");
    if (pid.empty()) pid = def;
    if (!restorable(h, p)) {
      errors.push_back(shown_name(p, f) + ": " + kBadPath);
      return;
    }
    try {
      // A manifest is written once; a saved edit later moves the row to a new version.
      // When deleting the old object failed it is still in the bucket, but the row's
      // object is the file as it is now: bring that back, never the older bytes.
      if (std::optional<FileRow> row = h.db.file(p);
          row && !row->is_dir && !row->object_key.empty() && row->object_key != k) {
        k = row->object_key;
        pid = row->provider_id.empty() ? pid : row->provider_id;
        size = row->size;
        mtime = row->mtime;
      }
      if (pid.empty() || !_ok(h, pid)) throw AgentError("云存储密钥缺失");
      auto it = clients.find(pid);
      if (it == clients.end()) it = clients.emplace(pid, _s3(h, pid)).first;
      const S3& s3 = it->second;
      disk::Stat st = disk::stat(p);
      if (!skip || !(st.file || st.dir || st.other)) {
        s3.download(k, p, 3600, !keep);
        disk::set_times(p, mtime > 0 ? mtime : now());
      } else if (!already_back(st, size, mtime)) {
        errors.push_back(shown_name(p, f) + ": 本机已有不同的同名文件，云端副本已保留");
        return;
      }
      ++moved;
      h.db.cloud(p, pid, k, "", 0, false);
      _rcloud(h, p, pid, k, "", 0, false, &errors);
      if (keep) return;
      // Until the restored bytes are on the disk the cloud object is the only lasting
      // copy: a power cut after the delete would lose the file.
      if (std::string why; !disk::sync(p, why)) {
        errors.push_back(p + ": 已迁回但未能确认写入磁盘，云端副本已保留 " + why);
        return;
      }
      try {
        s3.del(k);
      } catch (const std::exception& de) {
        errors.push_back(p + ": 已迁回但删除云端副本失败 " + _err(de));
        return;
      }
      h.db.cd_del_key(k);
      h.db.cloud_clear(p);
      _rcloud(h, p, "", "", "", 0, false, &errors);
    } catch (const std::exception& ex) {
      errors.push_back(shown_name(p, f) + ": " + _err(ex));
    }
  };
  for (const Json& e : entries) {
    bring_back(e);
    ++done;
    job.up({{"progress", done}, {"total", n},
            {"message", fmt("已迁回 %lld / %lld", (long long)moved, (long long)n)}});
  }

  const std::string id = "lr" + random_hex(8);
  Json detail = Json::object();
  detail["log_id"] = log_id;
  detail["files"] = moved;
  detail["keep_cloud"] = keep;
  detail["restored_from"] = def;
  if (!errors.empty()) detail["errors"] = first(errors);
  h.db.log(id, def, "restore", moved, detail);
  auto api = h.api();
  if (!api->token.empty()) {
    try {
      api->log(id, def, "restore", moved, detail);
    } catch (const std::exception& ex) {
      logf("log sync: %s", std::string(ex.what()));
    }
  }
  if (moved == 0)
    throw AgentError("没有文件成功迁回：" + (errors.empty() ? std::string("未知错误") : errors.front()));
  return Json{{"log_id", id}, {"files", moved}, {"errors", first(errors)}};
}

}  // namespace mw::ops
