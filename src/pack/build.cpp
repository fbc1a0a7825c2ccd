// build() and purge(): choosing the name and the way of writing, writing under
// a temporary name, and sweeping old packs.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "pack/pack.h"
#include "pack/plan.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/fileio.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace mw::pack {

namespace fs = std::filesystem;

namespace {

// Packs of the same selection built within one second get the same name; the
// final rename happens under this lock so that the second one sees the first
// and steps aside.
std::mutex name_mu;

std::int64_t mtime_of(const fs::path& p, std::error_code& ec) {
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// Leftovers of failed runs directly in the output folder; the first failure
// ends it.
void sweep(const fs::path& dir) {
  std::error_code ec;
  const std::int64_t cutoff = now() - kStaleAge;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || ec) continue;
    std::int64_t t = mtime_of(it->path(), ec);
    if (ec) return;
    if (t < cutoff && !fs::remove(it->path(), ec)) return;
    if (ec) return;
  }
}

std::string item_label(const std::vector<std::string>& items) {
  if (items.size() > 1) return fmt("%s-%d项", DEFAULT_LABEL, static_cast<int>(items.size()));
  std::string p = items.front();
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  std::size_t cut = p.find_last_of(sys_default().flavor() == Flavor::Windows ? "\\/" : "/");
  std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
  if (name.empty() || (name.size() == 2 && name[1] == ':')) return DEFAULT_LABEL;
  return safe_name(name, 60);
}

std::string prefix_of(const std::string& label, const std::vector<std::string>& items) {
  if (!label.empty()) {
    std::string safe = safe_name(label, 60);
    if (safe != "file") return safe;
  }
  return item_label(items);
}

// Moves the finished pack to `stem` + `ext` in `dir`, or to stem-2, stem-3...
// when that name is taken; never over another pack.
fs::path place(const fs::path& tmp, const fs::path& dir, const std::string& stem,
               const std::string& ext) {
  std::lock_guard<std::mutex> lk(name_mu);
  for (int n = 1;; ++n) {
    fs::path to = dir / fs_path(stem + (n == 1 ? "" : "-" + std::to_string(n)) + ext);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    fs::rename(tmp, to);
    return to;
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

Json Info::to_json() const {
  return Json{{"path", path}, {"name", name},         {"engine", engine}, {"level", level},
              {"size", size}, {"bytes_in", bytes_in}, {"items", items},   {"root", root}};
}

std::string engine() { return "zstd"; }

std::string folder() { return utf8(path({"tmp", "share"})); }

Info build(const std::vector<std::string>& paths, const Options& opts) {
  std::vector<std::string> items = existing_items(paths);
  if (items.empty()) throw AgentError("没有可打包的文件或文件夹");
  Plan plan = make_plan(items, sys_default().flavor());

  fs::path dir = fs_path(opts.out.empty() ? folder() : opts.out);
  std::error_code ec;
  make_private_dir(dir, ec);
  if (ec) throw AgentError("无法创建打包目录：" + ec.message());
  sweep(dir);

  const std::string stem = prefix_of(opts.label, items) + "-" + local_time(now(), "%Y%m%d-%H%M%S");
  const int level = std::clamp(opts.level, 1, 19);
  std::string mode = opts.mode.empty() ? engine() : opts.mode;
  if (mode != "zstd" && mode != "zstd-cli" && mode != "zip")
    throw AgentError("未知的打包方式：" + mode);
  Sys& sys = opts.sys ? *opts.sys : sys_default();
  Reporter rep(opts.job, plan.total);
  // Written under a name no reader takes for a pack; renamed only once
  // complete.
  fs::path tmp = dir / fs_path("." + random_hex(8) + ".part");

  if (mode == "zstd-cli") {
    try {
      write_with_system_tar(plan, utf8(tmp), level, rep, sys);
    } catch (const std::exception& e) {
      logf("pack: bsdtar 失败，回退 zip (%s)", std::string(e.what()));
      remove_quietly(tmp);
      rep.reset();
      mode = "zip";
    }
  }
  try {
    if (mode == "zstd")
      write_tar_zst(plan, utf8(tmp), level, rep);
    else if (mode == "zip")
      write_zip(plan, utf8(tmp), rep);
  } catch (const std::exception& e) {
    remove_quietly(tmp);
    throw AgentError(std::string("打包失败：") + e.what());
  }

  const bool zip = mode == "zip";
  fs::path done;
  try {
    done = place(tmp, dir, stem, zip ? ".zip" : ".tar.zst");
  } catch (const std::exception& e) {
    remove_quietly(tmp);
    throw AgentError(std::string("打包失败：") + e.what());
  }
  Info info;
  info.path = utf8(done);
  info.name = utf8(done.filename());
  info.engine = zip ? "zip" : "zstd";
  info.level = zip ? kZipLevel : level;
  auto size = fs::file_size(done, ec);
  info.size = ec ? 0 : static_cast<std::int64_t>(size);
  info.bytes_in = plan.total;
  info.items = static_cast<std::int64_t>(items.size());
  info.root = plan.base;
  return info;
}

// The rule of every age test of the agent: a file goes when its modification time,
// in whole seconds, is before the cutoff; one modified at the cutoff stays. With 0
// days the cutoff is this second, so a pack written in it, one that a share may be
// about to upload, stays. The folder itself stays too, also when it ends empty: a
// build may have just made it and be about to write into it, and taking it away
// (with everything in it, as remove_all would) would lose that pack. Subfolders that
// end empty go, each removed only while it is empty.
std::int64_t purge(const std::string& dir_text, std::int64_t days) {
  fs::path dir = fs_path(dir_text.empty() ? folder() : dir_text);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  const std::int64_t cutoff = now() - std::max<std::int64_t>(0, days) * 86400;
  std::int64_t freed = 0;
  std::vector<fs::path> folders;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    fs::file_status st = it->symlink_status(e2);
    if (e2) continue;
    if (fs::is_directory(st)) {
      folders.push_back(it->path());
      continue;
    }
    std::int64_t t = mtime_of(it->path(), e2);
    if (e2 || t >= cutoff) continue;
    std::int64_t size = fs::is_regular_file(st) ? static_cast<std::int64_t>(it->file_size(e2)) : 0;
    if (e2) size = 0;
    if (fs::remove(it->path(), e2) && !e2) freed += size;
  }
  // Deepest first, so that a parent is empty once its children are gone.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    std::error_code e2;
    fs::remove(*f, e2);  // removes a folder only while it is empty
  }
  return freed;
}

}  // namespace mw::pack
