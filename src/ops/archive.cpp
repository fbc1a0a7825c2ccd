// Migrating out: upload each chosen file, mark its row archived, delete the local copy,
// then leave a manifest in every bucket used and a log row behind.
#include <algorithm>
#include <map>
#include <set>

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

// The folder's key with the separator appended, for a prefix match below it.
std::string folder_prefix(const std::string& key, Flavor f) {
  // Trailing separators of either kind are stripped before one is added, so "/srv/x//" becomes
  // "/srv/x/". The added separator keeps a sibling such as "/srv/xy" out of the prefix match.
  std::string k = key;
  while (!k.empty() && (k.back() == '/' || k.back() == '\\')) k.pop_back();
  return k + (f == Flavor::Windows ? "\\" : "/");
}

// Caps an error list at kMaxErrors entries, keeping the earliest ones.
std::vector<std::string> first(const std::vector<std::string>& errors) {
  return {errors.begin(), errors.begin() + std::min(errors.size(), kMaxErrors)};
}

// Brings the row's size and mtime in line with the file about to be uploaded, so the
// manifest describes the bytes that actually went up.
void refresh(Host& h, FileRow& row, const disk::Stat& st) {
  // The row is rewritten only when its size or mtime differs from the file, and the in-memory row
  // is then updated to match.
  if (row.size == st.size && row.mtime == st.mtime) return;
  h.db.put({Json{{"path", row.path}, {"parent", row.parent}, {"name", row.name},
                 {"size", st.size}, {"mtime", st.mtime}, {"ext", row.ext}, {"kind", row.kind},
                 {"scan_id", row.scan_id}}});
  row.size = st.size;
  row.mtime = st.mtime;
}

}  // namespace

// Rows are deduplicated by pkey, so a file named directly and also inside a chosen folder appears
// once, at the point it was first reached. A folder adds every indexed row under its prefix. A
// file on disk with no row is indexed first and then read back, so it arrives as a full row.
std::vector<FileRow> collect(Host& h, const std::vector<std::string>& paths) {
  std::vector<FileRow> out;
  std::set<std::string> seen;
  auto add = [&](const FileRow& r) {
    if (seen.insert(r.pkey).second) out.push_back(r);
  };
  Flavor f = h.sys.flavor();
  for (const std::string& given : paths) {
    std::string p = native(given, h.sys);
    std::optional<FileRow> row = h.db.file(p);
    if (row) add(*row);
    disk::Stat st = disk::stat(p);
    if ((row && row->is_dir) || st.dir) {
      std::string pre = folder_prefix(row ? row->pkey : pkey(p, h.sys), f);
      for (const FileRow& r : h.db.files_under(pre)) add(r);
    } else if (!row && st.file) {
      h.db.put({Json{{"path", p}, {"size", st.size}, {"mtime", st.mtime}}});
      if (std::optional<FileRow> fresh = h.db.file(p)) add(*fresh);
    }
  }
  return out;
}

// Reports a cloud record to the server without ever throwing. A failure becomes an entry in errors
// when a list is given, otherwise a log line, and even an exception raised while reporting is
// swallowed.
void _rcloud(Host& h, const std::string& path, const std::string& provider_id,
             const std::string& object_key, const std::string& link, std::int64_t link_exp,
             bool archived, std::vector<std::string>* errors) {
  try {
    h.api()->cloud(path, provider_id, object_key, link, link_exp, archived);
  } catch (const std::exception& e) {
    try {
      if (errors)
        errors->push_back(disk::base_name(path, h.sys.flavor()) + ": 服务器记录失败 " + _err(e));
      else
        logf("cloud sync %s: %s", path, std::string(e.what()));
    } catch (...) {
    }
  } catch (...) {
  }
}

Json archive(Host& h, Job& job, const Json& opts) {
  std::vector<std::string> paths = option_paths(opts);
  if (paths.empty()) throw AgentError("请选择要迁出的文件或目录");
  bool move = true;
  // move defaults to true; only a non-null "move" option can turn it off.
  if (opts.contains("move") && !opts["move"].is_null()) move = truthy(opts["move"]);
  std::string opt_pid = opts.contains("provider_id") ? text_of(opts["provider_id"]) : "";
  bool stitched = opts.contains("stitch_id") && !text_of(opts["stitch_id"]).empty();

  std::vector<FileRow> rows;
  for (FileRow& r : collect(h, paths))
    if (!r.is_dir && !(r.archived && !r.object_key.empty())) rows.push_back(std::move(r));
  if (rows.empty()) throw AgentError("所选范围内没有可迁出的文件");

  const std::string log_id = "lg" + random_hex(8);
  const auto n = static_cast<std::int64_t>(rows.size());
  job.up({{"total", n}, {"progress", 0}, {"message", fmt("准备迁出 %lld 个文件", (long long)n)}});

  std::map<std::string, S3> clients;
  // One S3 client is built per provider on first use and reused for the rest of the run, including
  // the manifests.
  auto client = [&](const std::string& pid) -> const S3& {
    auto it = clients.find(pid);
    if (it == clients.end()) it = clients.emplace(pid, _s3(h, pid)).first;
    return it->second;
  };

  std::vector<Json> entries;
  std::vector<std::string> errors;
  std::int64_t bytes = 0, done = 0;
  for (FileRow& row : rows) {
    std::string p = native(row.path, h.sys);
    // Refused before it goes up: an upload followed by the local delete would leave a
    // file that no migration back can ever write again.
    if (!restorable(h, p)) {
      errors.push_back(shown_path(p) + ": " + kBadPath);
      ++done;
      job.up({{"progress", done}, {"total", n}});
      continue;
    }
    disk::Stat st = disk::stat(p);
    if (!st.file) {
      errors.push_back(p + ": 本地文件已不存在");
      ++done;
      job.up({{"progress", done}, {"total", n}});
      continue;
    }
    bool migrated = false;
    try {
      std::string pid;
      // With a stitch, the provider is always chosen afresh. Otherwise a row keeps its earlier
      // provider for as long as that provider is still usable.
      if (stitched) pid = pick(h, opts);
      else if (!row.provider_id.empty() && _ok(h, row.provider_id)) pid = row.provider_id;
      else pid = pick(h, opts);
      const S3& s3 = client(pid);
      // The existing object key is reused only when the file goes back to the provider that
      // already holds it; otherwise a new key is derived from the path.
      std::string k = row.provider_id == pid && !row.object_key.empty() ? row.object_key : key(p, "", h.sys);
      refresh(h, row, st);
      s3.put_file(k, p, _mime(p));
      // A file written to while it went up is not the file in the bucket: keep it local.
      disk::Stat after = disk::stat(p);
      if (!after.file || after.size != st.size || after.mtime != st.mtime)
        throw AgentError("文件在上传期间被修改，已保留在本机");
      auto [url, exp] = link(s3, k);
      // migrated is set only after the local index records the upload, so the local file is
      // deleted below only once its cloud copy is on record.
      h.db.cloud(p, pid, k, url, exp, true);
      migrated = true;
      _rcloud(h, p, pid, k, url, exp, true, &errors);
      entries.push_back(Json{{"path", p}, {"key", k}, {"provider_id", pid}, {"size", row.size},
                             {"mtime", row.mtime}});
      bytes += row.size;
    } catch (const std::exception& e) {
      errors.push_back(p + ": " + _err(e));
    }
    // If the delete fails, the file stays uploaded and marked archived; only an error entry is
    // added.
    if (migrated && move) {
      std::string why;
      if (!disk::remove_file(p, why)) errors.push_back(p + ": 已上传但删除本地失败 " + why);
    }
    ++done;
    job.up({{"progress", done}, {"total", n},
            {"message", fmt("已迁出 %lld / %lld", (long long)(done - (std::int64_t)errors.size()), (long long)n)}});
  }

  // One manifest per provider, in the order the providers first received a file.
  std::vector<std::string> order;
  for (const Json& e : entries) {
    std::string pid = e["provider_id"].get<std::string>();
    if (std::find(order.begin(), order.end(), pid) == order.end()) order.push_back(pid);
  }
  Json manifests = Json::object();
  // Every bucket receives its manifest under the same key, built from this run's log_id.
  std::string mkey = fmt(MANIFEST, log_id.c_str());
  for (const std::string& pid : order) {
    std::string body;
    for (const Json& e : entries)
      if (e["provider_id"] == pid) body += dump_line(e) + "\n";
    try {
      client(pid).put_bytes(mkey, body, "application/x-ndjson");
      manifests[pid] = mkey;
    } catch (const std::exception& e) {
      errors.push_back("日志上传失败：" + _err(e));
    }
  }

  std::set<std::string> provs;
  for (const Json& e : entries) provs.insert(e["provider_id"].get<std::string>());
  Json detail = Json::object();
  detail["manifests"] = manifests;
  // manifest holds the first value of manifests in the object's iteration order, or an empty
  // string when no manifest was written.
  detail["manifest"] = manifests.empty() ? std::string() : manifests.begin().value().get<std::string>();
  detail["files"] = entries.size();
  detail["bytes"] = bytes;
  detail["moved"] = move;
  detail["providers"] = Json(std::vector<std::string>(provs.begin(), provs.end()));
  if (!errors.empty()) detail["errors"] = first(errors);
  // The log row is written even when nothing migrated, before the throw below, so a run that
  // failed entirely is still recorded.
  h.db.log(log_id, opt_pid, "archive", static_cast<std::int64_t>(entries.size()), detail);
  auto api = h.api();
  // The server copy of the log is sent only when there is a token, and a failure there is logged
  // rather than failing the run.
  if (!api->token.empty()) {
    try {
      api->log(log_id, opt_pid, "archive", static_cast<std::int64_t>(entries.size()), detail);
    } catch (const std::exception& e) {
      logf("log sync: %s", std::string(e.what()));
    }
  }

  Json result = Json::object();
  result["log_id"] = log_id;
  result["files"] = entries.size();
  result["bytes"] = bytes;
  result["errors"] = first(errors);
  if (!manifests.empty()) {
    result["manifest"] = detail["manifest"];
    result["manifests"] = manifests;
  }
  // A run with no successful file throws, using the first error as its reason, after its log has
  // been written.
  if (entries.empty())
    throw AgentError("没有文件成功迁出：" + (errors.empty() ? std::string("未知错误") : errors.front()));
  return result;
}

}  // namespace mw::ops
