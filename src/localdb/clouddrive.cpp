// Operations on `clouddrive`: the tree of the writable bucket folders of the drive.
#include <set>

#include "localdb/db.h"
#include "localdb/stmt.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/text.h"

namespace mw {

using localdb::Stmt;

namespace {

// The order of these columns fixes the indexes that read_row reads by.
constexpr const char* kCols =
    "id, provider_id, parent, path, name, is_dir, object_key, size, mtime, pending, "
    "created_at, updated_at";

// Reads a row selected with kCols by position. The stored integers for is_dir and pending become
// true when nonzero.
DriveRow read_row(const Stmt& s) {
  DriveRow r;
  r.id = s.i64(0);
  r.provider_id = s.text(1);
  r.parent = s.text(2);
  r.path = s.text(3);
  r.name = s.text(4);
  r.is_dir = s.i64(5) != 0;
  r.object_key = s.text(6);
  r.size = s.i64(7);
  r.mtime = s.i64(8);
  r.pending = s.i64(9) != 0;
  r.created_at = s.i64(10);
  r.updated_at = s.i64(11);
  return r;
}

std::string select(const char* rest) {
  return std::string("SELECT ") + kCols + " FROM clouddrive " + rest;
}

// "report.pdf" -> "report (2).pdf"; "readme" -> "readme (2)".
std::string numbered(const std::string& name, int n) {
  // The last dot is used: "a.tar.gz" becomes "a.tar (2).gz", and ".bashrc" becomes " (2).bashrc".
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return fmt("%s (%d)", name.c_str(), n);
  return fmt("%s (%d).%s", name.substr(0, dot).c_str(), n, name.substr(dot + 1).c_str());
}

}  // namespace

// Lists the direct children of `parent` ("" is the root). Folders come first, then names in
// case-insensitive order.
std::vector<DriveRow> DB::cd_list(const std::string& provider_id, const std::string& parent) {
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(), select("WHERE provider_id = ? AND parent = ? "
                        "ORDER BY is_dir DESC, name COLLATE NOCASE"));
  s.args(provider_id, parent);
  std::vector<DriveRow> out;
  while (s.step()) out.push_back(read_row(s));
  return out;
}

std::optional<DriveRow> DB::cd_get(const std::string& provider_id, const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(), select("WHERE provider_id = ? AND path = ?"));
  s.args(provider_id, path);
  if (!s.step()) return std::nullopt;
  return read_row(s);
}

void DB::cd_add(const std::string& provider_id, const std::string& path, const std::string& name,
                bool is_dir, const std::string& object_key, std::int64_t size, std::int64_t mtime,
                bool pending) {
  // The parent is everything before the last slash: "a/b/c.txt" gives "a/b", and "c.txt" gives ""
  // (root).
  auto slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::int64_t t = now();
  std::lock_guard<std::recursive_mutex> g(lk_);
  // The upsert on (provider_id, path) keeps the row's id and created_at. Every other column is
  // overwritten, and updated_at is refreshed.
  Stmt s(conn(),
         "INSERT INTO clouddrive (provider_id, parent, path, name, is_dir, object_key, size, "
         "mtime, pending, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
         "ON CONFLICT(provider_id, path) DO UPDATE SET parent = excluded.parent, "
         "name = excluded.name, is_dir = excluded.is_dir, object_key = excluded.object_key, "
         "size = excluded.size, mtime = excluded.mtime, pending = excluded.pending, "
         "updated_at = excluded.updated_at");
  s.args(provider_id, parent, path, name, is_dir, object_key, size, mtime, pending, t, t).run();
}

// Adds each missing ancestor as a folder: "a//b/" creates "a" and then "a/b". If a file already
// holds one of those paths, it throws before adding anything deeper. Each step locks on its own,
// so the whole walk is not one transaction.
void DB::cd_mkdirs(const std::string& provider_id, const std::string& path) {
  std::string prefix;
  for (const auto& seg : split(path, '/')) {
    if (seg.empty()) continue;
    prefix = prefix.empty() ? seg : prefix + "/" + seg;
    auto row = cd_get(provider_id, prefix);
    if (row && !row->is_dir) throw AgentError(fmt("路径中已存在同名文件：%s", prefix.c_str()));
    if (!row) cd_add(provider_id, prefix, seg, true, "", 0, now());
  }
}

// Only rows with a key count; folders, stored with "", are left out.
std::set<std::string> DB::cd_keys(const std::string& provider_id) {
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(),
         "SELECT DISTINCT object_key FROM clouddrive WHERE provider_id = ? AND object_key <> ''");
  s.args(provider_id);
  std::set<std::string> out;
  while (s.step()) out.insert(s.text(0));
  return out;
}

// Places every file object of the given providers that is not yet in the tree at the drive's root.
// The files table is read once under the lock, with the ids passed as a JSON array to json_each.
// Each name must not clash, ignoring case, with names already at the root. If "Report.pdf" exists,
// an object named "report.pdf" is added as "report (2)" and so on up. A missing name becomes
// "file".
void DB::cd_seed(const std::vector<std::string>& provider_ids) {
  if (provider_ids.empty()) return;
  struct Obj {
    std::string provider_id, object_key, name;
    std::int64_t size, mtime;
  };
  std::vector<Obj> objs;
  {
    Json ids = Json::array();
    for (const auto& id : provider_ids) ids.push_back(id);
    std::lock_guard<std::recursive_mutex> g(lk_);
    Stmt s(conn(),
           "SELECT provider_id, object_key, name, size, mtime FROM files "
           "WHERE is_dir = 0 AND object_key <> '' "
           "AND provider_id IN (SELECT value FROM json_each(?))");
    s.args(dump(ids));
    while (s.step()) objs.push_back({s.text(0), s.text(1), s.text(2), s.i64(3), s.i64(4)});
  }
  for (const auto& pid : provider_ids) {
    std::set<std::string> keys = cd_keys(pid);
    std::set<std::string> names;
    for (const auto& r : cd_list(pid, "")) names.insert(lower(r.name));
    for (const auto& o : objs) {
      // Adding each placed key to `keys` keeps the same key from being placed twice in one run.
      if (o.provider_id != pid || keys.count(o.object_key)) continue;
      std::string base = safe_name(o.name.empty() ? "file" : o.name, 100);
      std::string name = base;
      for (int n = 2; names.count(lower(name)); ++n) name = numbered(base, n);
      cd_add(pid, name, name, false, o.object_key, o.size, o.mtime, false);
      names.insert(lower(name));
      keys.insert(o.object_key);
    }
  }
}

void DB::cd_del_key(const std::string& object_key) {
  // Folders carry an empty key, so an empty key would otherwise delete every folder row.
  if (object_key.empty()) return;
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt(conn(), "DELETE FROM clouddrive WHERE object_key = ?").args(object_key).run();
}

// Removes the provider's whole tree, files and folders alike.
void DB::cd_del_provider(const std::string& provider_id) {
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt(conn(), "DELETE FROM clouddrive WHERE provider_id = ?").args(provider_id).run();
}

void DB::cd_cleanup_pending(std::int64_t age_s) {
  // Rows are judged by updated_at: with age_s 3600 at time 10000, pending rows last touched before
  // 6400 are deleted.
  std::int64_t cutoff = now() - age_s;
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt(conn(), "DELETE FROM clouddrive WHERE pending = 1 AND updated_at < ?").args(cutoff).run();
}

}  // namespace mw
