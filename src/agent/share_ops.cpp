// Share packs: several files or folders packed into one archive, uploaded and
// linked.
#include <filesystem>
#include <set>
#include <system_error>

#include "agent/agent.h"
#include "ops/disk.h"
#include "pack/pack.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace mw {

namespace fs = std::filesystem;

namespace {

// Takes a single string or an array. Array entries that aren't strings are skipped, and any other
// value gives an empty list.
std::vector<std::string> texts(const Json& paths) {
  std::vector<std::string> out;
  if (paths.is_string()) out.push_back(paths.get<std::string>());
  if (paths.is_array())
    for (const auto& p : paths)
      if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

// Another pack of the same name may already sit in the bucket (built in the
// same second, or by another device): the object key then takes "-2", "-3"...
// before the extension, so that no link ever starts serving another pack.
std::string free_name(const S3& s3, const std::string& dir, const std::string& name) {
  // .tar.zst is the only two-part extension recognised, and the length check keeps a name that is
  // just ".tar.zst" from being split. At n=2, "pack.tar.zst" becomes "pack-2.tar.zst" and
  // "pack.zip" becomes "pack-2.zip".
  std::string ext = name.size() > 8 && name.ends_with(".tar.zst") ? ".tar.zst" : ".zip";
  std::string stem = name.substr(0, name.size() - ext.size());
  // Any failure of head ends the search, not only a missing object, so the first key that head
  // cannot confirm is the one used.
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? name : stem + "-" + std::to_string(n) + ext;
    try {
      s3.head(dir + candidate);
    } catch (const std::exception&) {
      return candidate;  // not there (or not readable: the upload will tell)
    }
  }
}

void remove_quietly(const std::string& p) {
  std::error_code ec;
  fs::remove(fs_path(p), ec);
}

}  // namespace

Json Agent::sharepack(const Json& paths, const std::string& provider_id, Job* job) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  for (const auto& t : texts(paths)) {
    // Entries holding a NUL or only whitespace are dropped. Duplicates are checked after
    // conversion to native form, so two spellings of one path count once.
    if (t.find('\0') != std::string::npos || trim(t).empty()) continue;
    std::string n = native(t);
    if (n.empty() || !seen.insert(n).second) continue;
    list.push_back(n);
  }
  if (list.empty()) throw AgentError("请选择要分享的文件或文件夹");

  // Entries that are absent don't stop the pack; their base names are returned under missing.
  Json missing = Json::array();
  std::vector<std::string> present;
  for (const auto& p : list) {
    std::error_code ec;
    if (fs::exists(fs_path(p), ec))
      present.push_back(p);
    else
      missing.push_back(ops::disk::base_name(p, sys_default().flavor()));
  }
  if (present.empty()) throw AgentError("所选内容都不在本机了");

  std::error_code ec;
  // A single regular file goes through quicklink unpacked and keeps its own name. A single folder
  // is still packed.
  if (present.size() == 1 && fs::is_regular_file(fs_path(present[0]), ec)) {
    Json r = quicklink(present[0], provider_id);
    r["packed"] = false;
    r["items"] = 1;
    return r;
  }

  // Progress runs from 0 here to 96 just before the upload. pack::build reports the steps in
  // between through opts.job.
  if (job) job->up(Json{{"message", "正在压缩打包"}, {"progress", 0}});
  pack::Options opts;
  opts.job = job;
  opts.sys = pack_sys_;
  pack::Info info = pack::build(present, opts);
  // From here the archive at info.path exists. Both the normal return and the catch-all delete it,
  // and the catch rethrows so the caller still sees the failure.
  try {
    ops::Host h = host();
    std::string pid = provider_id.empty() ? ops::pick_link(h) : provider_id;
    S3 s3 = ops::_s3(h, pid);
    // Keys are grouped in one folder per month of local time, using the %Y%m format.
    const std::string dir = "_marrowick/shares/" + local_time(now(), "%Y%m") + "/";
    std::string name = free_name(s3, dir, info.name);
    std::string type = info.engine == "zip" ? "application/zip" : "application/zstd";
    if (job) job->up(Json{{"message", "正在上传压缩包"}, {"progress", 96}});
    s3.put_file(dir + name, info.path, type);
    auto [url, expires_at] = ops::link(s3, dir + name);
    logf("share pack: %d items -> %s (%s)", static_cast<int>(info.items), name, info.engine);
    auto prov = db_->prov(pid);
    remove_quietly(info.path);
    return Json{{"url", url},
                {"expires_at", expires_at},
                {"provider_id", pid},
                {"provider_label", prov ? prov->label : ""},
                {"name", name},
                {"size", info.size},
                {"size_h", fmt_size(static_cast<double>(info.size))},
                {"bytes_in", info.bytes_in},
                {"engine", info.engine},
                {"items", info.items},
                {"packed", true},
                {"missing", missing}};
  } catch (...) {
    remove_quietly(info.path);
    throw;
  }
}

// Hands the job to sharepack so packing and upload can report progress. paths is copied into the
// closure because the job outlives this call.
std::string Agent::sharepack_job(const Json& paths, const std::string& provider_id) {
  Json p = paths;
  return jobs_->add(
      "share", [this, p, provider_id](Job& j) -> Json { return sharepack(p, provider_id, &j); });
}

}  // namespace mw
