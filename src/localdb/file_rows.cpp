// Operations on `files`: the indexed local files and folders with their cloud state.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "localdb/db.h"
#include "localdb/file_read.h"
#include "localdb/stmt.h"
#include "localdb/values.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/text.h"

namespace mw {

using localdb::read_file_row;
using localdb::read_file_rows;
using localdb::select_files;
using localdb::Stmt;

namespace localdb {

// The order here is the one read_file_row reads by index (pkey at 0 through updated_at at 15), so
// a column added, moved or dropped must change both places.
const char* const kFileCols =
    "pkey, path, parent, name, is_dir, size, ext, kind, provider_id, object_key, link, "
    "link_exp, archived, mtime, scan_id, updated_at";

// Reads the statement's current row, which must come from a select_files query so that the columns
// line up; is_dir and archived count as true for any non-zero value.
FileRow read_file_row(const Stmt& s) {
  FileRow r;
  r.pkey = s.text(0);
  r.path = s.text(1);
  r.parent = s.text(2);
  r.name = s.text(3);
  r.is_dir = s.i64(4) != 0;
  r.size = s.i64(5);
  r.ext = s.text(6);
  r.kind = s.text(7);
  r.provider_id = s.text(8);
  r.object_key = s.text(9);
  r.link = s.text(10);
  r.link_exp = s.i64(11);
  r.archived = s.i64(12) != 0;
  r.mtime = s.i64(13);
  r.scan_id = s.text(14);
  r.updated_at = s.i64(15);
  return r;
}

// Steps the statement until it has no more rows, so the statement is consumed and an empty result
// gives an empty vector.
std::vector<FileRow> read_file_rows(Stmt& s) {
  std::vector<FileRow> out;
  while (s.step()) out.push_back(read_file_row(s));
  return out;
}

// For example, select_files("WHERE pkey = ?") gives "SELECT pkey, path, …, updated_at FROM files
// WHERE pkey = ?"; `rest` may also start with ORDER BY.
std::string select_files(const char* rest) {
  return std::string("SELECT ") + kFileCols + " FROM files " + rest;
}

}  // namespace localdb

namespace {

// Only Windows uses the backslash; every other flavour is treated as POSIX.
char sep_of(Flavor f) { return f == Flavor::Windows ? '\\' : '/'; }

// The folder part of a native path, written as native() writes that folder: a root
// stays itself (the POSIX root, a drive root with its separator, a share root).
std::string folder_of(const std::string& p, Flavor f) {
  char sep = sep_of(f);
  // A share root such as \\server\share has at most one backslash after its leading pair and is
  // returned whole; \\server\share\a has two and falls through to the plain split.
  if (f == Flavor::Windows && p.rfind("\\\\", 0) == 0 &&
      std::count(p.begin() + 2, p.end(), '\\') <= 1)
    return p;
  auto i = p.rfind(sep);
  // A path with no separator is its own folder.
  if (i == std::string::npos) return p;
  std::string head = p.substr(0, i);
  // On POSIX "/a" splits to an empty head, which becomes the root "/"; on Windows "C:\a.txt"
  // splits to "C:", which takes back its separator as "C:\".
  if (f == Flavor::Posix) return head.empty() ? "/" : head;
  if (head.size() == 2 && head[1] == ':') return head + "\\";
  return head;
}

std::string last_component(const std::string& p, Flavor f) {
  // "/data/a.txt" gives "a.txt"; a path with no separator comes back whole, and one ending in a
  // separator gives "".
  auto i = p.rfind(sep_of(f));
  return i == std::string::npos ? p : p.substr(i + 1);
}

// Converts the file clock to system time and returns whole seconds since the epoch; on failure it
// returns 0 and leaves the error in `ec`.
std::int64_t disk_mtime(const std::filesystem::path& p, std::error_code& ec) {
  auto ft = std::filesystem::last_write_time(p, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(ft);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

}  // namespace

std::optional<FileRow> DB::file(const std::string& path) {
  // The key is computed before the lock is taken; lookups match the stored key exactly.
  std::string key = pkey(path, sys_);
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(), select_files("WHERE pkey = ?"));
  s.args(key);
  if (!s.step()) return std::nullopt;
  return read_file_row(s);
}

// Each field missing from the item is derived from the native path. For example, on POSIX {"path":
// "/data/a.pdf"} gives parent "/data", name "a.pdf", ext from ext() and kind from kind(ext). A
// folder gets kind "dir".
FileRow DB::make_row(const Json& it, std::int64_t t) const {
  Flavor f = sys_.flavor();
  const Json* p = localdb::set_member(it, "path");
  if (!p) throw std::invalid_argument("index entry without a path");
  FileRow r;
  r.path = native(text_of(*p), sys_);
  const Json* parent = localdb::set_member(it, "parent");
  // A given parent is made native too, so that kids() finds the row by exact string match.
  r.parent = parent ? native(text_of(*parent), sys_) : folder_of(r.path, f);
  const Json* flag = localdb::member(it, "is_dir");
  r.is_dir = flag && localdb::truthy(*flag);
  const Json* e = localdb::set_member(it, "ext");
  // A folder has no extension even when its name holds a dot ("v1.2").
  r.ext = e ? lower(text_of(*e)) : (r.is_dir ? std::string() : ext(r.path, sys_));
  const Json* k = localdb::set_member(it, "kind");
  r.kind = k ? text_of(*k) : (r.is_dir ? std::string("dir") : kind(r.ext));
  // The path is native already: its key is itself, lower-cased on Windows.
  r.pkey = f == Flavor::Windows ? lower(r.path) : r.path;
  const Json* n = localdb::set_member(it, "name");
  r.name = n ? text_of(*n) : last_component(r.path, f);
  const Json* sz = localdb::member(it, "size");
  // whole() rejects a size or mtime that is not a whole number, which makes the batch fail before
  // any write.
  r.size = sz ? localdb::whole(*sz, "size") : 0;
  const Json* mt = localdb::member(it, "mtime");
  r.mtime = mt ? localdb::whole(*mt, "mtime") : 0;
  const Json* sid = localdb::set_member(it, "scan_id");
  r.scan_id = sid ? text_of(*sid) : std::string();
  r.updated_at = t;
  return r;
}

// Every row is built before anything is written, so an invalid item throws with the database
// untouched. All rows share one updated_at.
void DB::put(const std::vector<Json>& items) {
  if (items.empty()) return;
  std::int64_t t = now();
  std::vector<FileRow> rows;
  rows.reserve(items.size());
  for (const auto& it : items) rows.push_back(make_row(it, t));
  write_rows(rows);
}

void DB::put_rows(std::vector<FileRow> rows) {
  if (rows.empty()) return;
  std::int64_t t = now();
  bool win = sys_.flavor() == Flavor::Windows;
  for (auto& r : rows) {
    // A key the caller supplies is kept as given; only an empty one is derived, by the same rule
    // make_row uses.
    if (r.pkey.empty()) r.pkey = win ? lower(r.path) : r.path;
    r.updated_at = t;
  }
  write_rows(rows);
}

void DB::write_rows(const std::vector<FileRow>& rows) {
  // Called before the lock is taken, so a writer waiting on the lock has already marked the index
  // as changed.
  mark_write();
  std::lock_guard<std::recursive_mutex> g(lk_);
  sqlite3* h = conn();
  Stmt s(h,
         "INSERT INTO files (pkey, path, parent, name, is_dir, size, ext, kind, scan_id, mtime, "
         "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
         "ON CONFLICT(pkey) DO UPDATE SET path = excluded.path, parent = excluded.parent, "
         "name = excluded.name, is_dir = excluded.is_dir, size = excluded.size, "
         "ext = excluded.ext, kind = excluded.kind, scan_id = excluded.scan_id, "
         "mtime = excluded.mtime, updated_at = excluded.updated_at");
  // A row already there under the same names (a scan going over files it has seen)
  // takes only its new size, time and scan. The full form below rewrites the folder and
  // name index entries of every row it touches, even when their values stay the same.
  Stmt same(h,
            "UPDATE files SET size = ?, mtime = ?, scan_id = ?, updated_at = ? WHERE pkey = ? "
            "AND path = ? AND parent = ? AND name = ? AND is_dir = ? AND ext = ? AND kind = ?");
  // The whole batch is one transaction under the lock, so no other thread's statement lands
  // between its rows.
  localdb::exec(h, "BEGIN");
  try {
    for (const auto& r : rows) {
      same.reset();
      same.bind(1, r.size).bind(2, r.mtime).bind_kept(3, r.scan_id).bind(4, r.updated_at);
      same.bind_kept(5, r.pkey).bind_kept(6, r.path).bind_kept(7, r.parent);
      same.bind_kept(8, r.name).bind(9, r.is_dir).bind_kept(10, r.ext).bind_kept(11, r.kind);
      same.run();
      // sqlite3_changes reports the rows the last statement changed. Zero means the row is new or
      // one of its naming columns differs, and only then does the upsert run. The upsert never
      // sets provider_id, object_key, link, link_exp or archived, so an existing row keeps its
      // cloud state.
      if (sqlite3_changes(h) > 0) continue;
      s.reset();
      // The rows outlive each step, so their texts are bound in place.
      s.bind_kept(1, r.pkey).bind_kept(2, r.path).bind_kept(3, r.parent).bind_kept(4, r.name);
      s.bind(5, r.is_dir).bind(6, r.size).bind_kept(7, r.ext).bind_kept(8, r.kind);
      s.bind_kept(9, r.scan_id).bind(10, r.mtime).bind(11, r.updated_at);
      s.run();
    }
    localdb::exec(h, "COMMIT");
  } catch (...) {
    // The rollback's own result is ignored so that the first error is the one rethrown.
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The time is read once, at the start, and used for the update.
void DB::cloud(const std::string& path, const std::string& provider_id,
               const std::string& object_key, const std::string& link, std::int64_t link_exp,
               bool archived) {
  std::int64_t t = now();
  std::string p = native(path, sys_);
  // The lock is not held across this check and put(); put commits the new row in its own
  // transaction before the update below runs.
  if (!file(p)) {
    std::error_code ec;
    std::filesystem::path fp = fs_path(p);
    // A path missing from disk still gets a row, with size and mtime 0. Non-regular entries get
    // size 0.
    bool regular = std::filesystem::is_regular_file(fp, ec);
    std::int64_t size = regular ? static_cast<std::int64_t>(std::filesystem::file_size(fp, ec)) : 0;
    // `ec` may come from is_regular_file or from file_size. disk_mtime reuses it and overwrites
    // it.
    if (ec) size = 0;
    std::int64_t mtime = disk_mtime(fp, ec);
    put({Json{{"path", p},
              {"parent", folder_of(p, sys_.flavor())},
              {"name", last_component(p, sys_.flavor())},
              {"size", size},
              {"mtime", mtime},
              {"kind", kind(ext(p, sys_))}}});
  }
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(),
         "UPDATE files SET provider_id = ?, object_key = ?, link = ?, link_exp = ?, "
         "archived = ?, updated_at = ? WHERE pkey = ?");
  // A path that is not indexed updates no row and raises no error.
  s.args(provider_id, object_key, link, link_exp, archived, t, pkey(p, sys_)).run();
}

void DB::cloud_clear(const std::string& path) {
  // Like cloud(), a path that is not indexed changes nothing.
  std::string key = pkey(path, sys_);
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(),
         "UPDATE files SET provider_id = '', object_key = '', link = '', link_exp = 0, "
         "archived = 0, updated_at = ? WHERE pkey = ?");
  s.args(now(), key).run();
}

void DB::touch_key(const std::string& object_key, std::int64_t size, std::int64_t mtime) {
  // Rows without a cloud object store '' as their key, so an empty key would otherwise update
  // every local-only row.
  if (object_key.empty()) return;
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(), "UPDATE files SET size = ?, mtime = ?, updated_at = ? WHERE object_key = ?");
  s.args(size, mtime, now(), object_key).run();
}

void DB::done_scan(const std::string& scan_id) {
  mark_write();
  std::lock_guard<std::recursive_mutex> g(lk_);
  // Rows with an object key survive any scan, so files known only in the cloud keep their entries.
  // Rows with an empty scan_id are deleted unless `scan_id` itself is empty.
  Stmt s(conn(), "DELETE FROM files WHERE scan_id <> ? AND object_key = ''");
  s.args(scan_id).run();
}

std::vector<FileRow> DB::kids(const std::string& folder) {
  std::string parent = native(folder, sys_);
  std::lock_guard<std::recursive_mutex> g(lk_);
  // is_dir DESC puts folders (1) before files (0); only the ordering ignores case, because the
  // parent match is exact.
  Stmt s(conn(), select_files("WHERE parent = ? ORDER BY is_dir DESC, name COLLATE NOCASE"));
  s.args(parent);
  return read_file_rows(s);
}

std::vector<FileRow> DB::media(std::int64_t limit, const std::vector<std::string>& paths) {
  std::string sql = select_files("WHERE is_dir = 0 AND kind IN ('pdf', 'audio', 'video')");
  Json keys = Json::array();
  // The keys travel as one JSON array bound to a single parameter and expanded by json_each, so
  // any number of paths needs one placeholder.
  for (const auto& p : paths) keys.push_back(pkey(p, sys_));
  if (!paths.empty()) sql += " AND pkey IN (SELECT value FROM json_each(?))";
  sql += " ORDER BY archived DESC, updated_at DESC";
  if (limit != 0) sql += " LIMIT ?";
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(), sql);
  int i = 0;
  // Parameters are numbered in the order their clauses were appended.
  if (!paths.empty()) s.bind(++i, dump(keys));
  if (limit != 0) s.bind(++i, limit);
  return read_file_rows(s);
}

std::vector<FileRow> DB::find(const std::string& kind, const std::string& status,
                              const std::string& provider_id, std::int64_t limit) {
  std::string sql = select_files("WHERE is_dir = 0");
  bool by_kind = !kind.empty() && kind != "all";
  if (by_kind) sql += " AND kind = ?";
  // A status other than the three named adds no filter. "both" means indexed locally and also
  // uploaded: not archived, but with a key.
  if (status == "local") sql += " AND archived = 0 AND object_key = ''";
  else if (status == "cloud") sql += " AND archived = 1";
  else if (status == "both") sql += " AND archived = 0 AND object_key <> ''";
  if (!provider_id.empty()) sql += " AND provider_id = ?";
  sql += " ORDER BY archived DESC, updated_at DESC LIMIT ?";
  if (limit == 0) limit = 500;
  // For example, 0 becomes 500, 5000 becomes 1000 and -3 becomes 1.
  limit = std::max<std::int64_t>(1, std::min<std::int64_t>(1000, limit));
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(), sql);
  int i = 0;
  if (by_kind) s.bind(++i, kind);
  if (!provider_id.empty()) s.bind(++i, provider_id);
  s.bind(++i, limit);
  return read_file_rows(s);
}

std::vector<FileRow> DB::files_under(const std::string& prefix) {
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(), select_files("WHERE is_dir = 0 AND pkey LIKE ? ESCAPE '\\' ORDER BY pkey"));
  // The pattern is matched against the stored key, and the prefix is neither made native nor
  // lower-cased here. An empty prefix gives "%" and returns every file row.
  s.args(localdb::like_literal(prefix) + "%");
  std::vector<FileRow> out;
  for (FileRow& r : read_file_rows(s))
    if (r.pkey.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(r));
  return out;
}

std::vector<FileRow> DB::arch(const std::string& provider_id) {
  std::lock_guard<std::recursive_mutex> g(lk_);
  if (provider_id.empty()) {
    // Without a provider, every provider's archived objects are returned, including rows whose
    // provider_id is empty.
    Stmt s(conn(), select_files("WHERE is_dir = 0 AND archived = 1 AND object_key <> ''"));
    return read_file_rows(s);
  }
  Stmt s(conn(),
         select_files("WHERE is_dir = 0 AND archived = 1 AND object_key <> '' AND provider_id = ?"));
  s.args(provider_id);
  return read_file_rows(s);
}

Counts DB::counts() {
  std::lock_guard<std::recursive_mutex> g(lk_);
  // The status asks on every poll, and the sums read the whole table: they are kept
  // until a row changes through this connection (total changes) or through another one
  // (the data version).
  sqlite3* h = conn();
  // Counts every row changed through this connection since it opened, so any local write moves it.
  std::int64_t changes = sqlite3_total_changes64(h);
  std::int64_t version = 0;
  // Prepared once: compiling the pragma cost more than running it.
  if (!data_version_) {
    int rc = sqlite3_prepare_v3(h, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT,
                                &data_version_, nullptr);
    if (rc != SQLITE_OK) localdb::fail(h, rc);
  }
  int rc = sqlite3_step(data_version_);
  if (rc == SQLITE_ROW) version = sqlite3_column_int64(data_version_, 0);
  // Reset before the error check so the kept statement can run again on the next call even after a
  // failure.
  sqlite3_reset(data_version_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) localdb::fail(h, rc);
  if (counts_known_ && changes == counts_changes_ && version == counts_version_)
    return counts_;
  // The comparisons yield 0 or 1, so their SUM counts matching rows. COALESCE turns the NULL an
  // empty table sums to into 0.
  Stmt s(h,
         "SELECT COALESCE(SUM(is_dir = 0), 0), "
         "COALESCE(SUM(CASE WHEN is_dir = 0 THEN size ELSE 0 END), 0), "
         "COALESCE(SUM(archived = 1), 0) FROM files");
  Counts c;
  if (s.step()) {
    c.files = s.i64(0);
    c.bytes = s.i64(1);
    c.archived = s.i64(2);
  }
  counts_ = c;
  counts_changes_ = changes;
  counts_version_ = version;
  counts_known_ = true;
  return c;
}

void DB::pages(const std::function<void(const FileRow&)>& fn, std::int64_t page_size) {
  // A page size below 1 would never advance, so it becomes 1.
  if (page_size < 1) page_size = 1;
  // Walks by key rather than by offset: each page is an index seek, so streaming a
  // large table stays linear, and rows written meanwhile neither repeat nor shift.
  std::string after;
  bool first = true;
  for (;;) {
    std::vector<FileRow> page;
    {
      std::lock_guard<std::recursive_mutex> g(lk_);
      if (first) {
        Stmt s(conn(), select_files("ORDER BY pkey LIMIT ?"));
        s.args(page_size);
        page = read_file_rows(s);
      } else {
        Stmt s(conn(), select_files("WHERE pkey > ? ORDER BY pkey LIMIT ?"));
        s.args(after, page_size);
        page = read_file_rows(s);
      }
    }
    first = false;
    if (page.empty()) return;
    // The next page starts strictly after this key. With 800 rows and pages of 400, the third
    // query comes back empty and ends the walk.
    after = page.back().pkey;
    for (const auto& r : page) fn(r);
    // A short page can only be the last one, which saves a query.
    if (static_cast<std::int64_t>(page.size()) < page_size) return;
  }
}

// ---- per-provider figures over `files` ----

std::pair<std::int64_t, std::int64_t> DB::prov_archived(const std::string& id) {
  // Counts every archived row of the provider, including those without an object key and any
  // folders. prov_cloud_files counts only rows with a key.
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(),
         "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM files "
         "WHERE provider_id = ? AND archived = 1");
  s.args(id);
  // An aggregate always yields one row, so the step is not checked.
  s.step();
  return {s.i64(0), s.i64(1)};
}

std::int64_t DB::prov_cloud_files(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(),
         "SELECT COUNT(*) FROM files WHERE provider_id = ? AND archived = 1 AND object_key <> ''");
  s.args(id);
  s.step();
  return s.i64(0);
}

std::vector<std::pair<std::string, std::int64_t>> DB::archived_bytes() {
  std::lock_guard<std::recursive_mutex> g(lk_);
  // Rows with an empty provider_id form their own group, reported under "".
  Stmt s(conn(),
         "SELECT provider_id, COALESCE(SUM(size), 0) FROM files "
         "WHERE archived = 1 AND object_key <> '' GROUP BY provider_id");
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (s.step()) out.emplace_back(s.text(0), s.i64(1));
  return out;
}

}  // namespace mw
