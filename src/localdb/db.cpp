// Opening, schema, generic access and closing of the index.
#include "localdb/db.h"

#include <sqlite3.h>

#include "localdb/search.h"
#include "localdb/stmt.h"
#include "util/fileio.h"
#include "util/fspath.h"
#include "util/home.h"

namespace mw {

using localdb::Stmt;

namespace {

constexpr int kBusyTimeoutMs = 15000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS files (
  pkey TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  parent TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  is_dir INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  ext TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  provider_id TEXT NOT NULL DEFAULT '',
  object_key TEXT NOT NULL DEFAULT '',
  link TEXT NOT NULL DEFAULT '',
  link_exp INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  scan_id TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_files_parent ON files(parent);
CREATE INDEX IF NOT EXISTS idx_files_scan ON files(scan_id);
CREATE INDEX IF NOT EXISTS idx_files_prov ON files(provider_id, archived);
CREATE TABLE IF NOT EXISTS providers (
  id TEXT PRIMARY KEY,
  code TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL,
  endpoint TEXT NOT NULL DEFAULT '',
  region TEXT NOT NULL DEFAULT '',
  bucket TEXT NOT NULL DEFAULT '',
  style TEXT NOT NULL DEFAULT 'path',
  access_enc TEXT NOT NULL DEFAULT '',
  secret_enc TEXT NOT NULL DEFAULT '',
  quota_bytes INTEGER NOT NULL DEFAULT 0,
  used_bytes INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL DEFAULT 0,
  renew_url TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS logs (
  id TEXT PRIMARY KEY,
  provider_id TEXT NOT NULL DEFAULT '',
  op TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS stitches (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  providers TEXT NOT NULL DEFAULT '[]',
  strategy TEXT NOT NULL DEFAULT 'round_robin',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS clouddrive (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider_id TEXT NOT NULL,
  parent TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  is_dir INTEGER NOT NULL DEFAULT 0,
  object_key TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  pending INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(provider_id, path)
);
CREATE INDEX IF NOT EXISTS idx_cd_parent ON clouddrive(provider_id, parent);
)sql";

}  // namespace

DB::DB(const std::filesystem::path& file, DBOptions opt)
    : file_(file), opt_(std::move(opt)), sys_(opt_.sys ? *opt_.sys : sys_default()) {
  if (!opt_.protect || !opt_.unprotect)
    throw std::invalid_argument("DB needs protect and unprotect for provider keys");
  // SQLite's allocation statistics take a process-wide mutex around every malloc and
  // free; nothing here reads them, and a scan allocates for every row it writes. This
  // only works before SQLite's first use, so it is done once, before the first open.
  static const bool no_memstatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)no_memstatus;
  sqlite3* h = nullptr;
  // SQLite takes the file name as UTF-8 on every system.
  const std::string name = utf8(file_);
  // The index lists the user's files; SQLite creates it with the umask's modes and
  // gives its -wal and -shm the modes of the database, so it is made owner-only
  // first. Side files left by a crash of an earlier version are narrowed too.
  if (std::FILE* f = open_private_file(file_, true)) std::fclose(f);
  for (const char* side : {"-wal", "-shm"}) {
    std::filesystem::path p = file_;
    p += side;
    std::error_code ec;
    if (std::filesystem::exists(p, ec))
      std::filesystem::permissions(
          p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  }
  int rc = sqlite3_open_v2(name.c_str(), &h,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close_v2(h);
    throw DbError("cannot open index database " + name + ": " + msg);
  }
  h_ = h;
  try {
    setup();
  } catch (const std::exception& e) {
    sqlite3_close_v2(h_);
    h_ = nullptr;
    throw DbError("cannot open index database " + name + ": " + e.what());
  }
  if (opt_.refresh_in_background) refresher_ = std::thread([this] { refresh_loop(); });
}

DB::~DB() { close(); }

void DB::setup() {
  std::lock_guard<std::recursive_mutex> g(lk_);
  sqlite3_busy_timeout(h_, kBusyTimeoutMs);
  // Read the schema before anything writes: a damaged file must fail here, while it
  // is still exactly as it was (switching to WAL rewrites the header). SQLite refuses
  // a file shorter than its header's page count on this first read.
  bool fresh = false;
  {
    Stmt tables(h_, "SELECT count(*) FROM sqlite_master");
    fresh = tables.step() && tables.i64(0) == 0;
  }
  // A file without tables holds nothing a crash could lose: its switch to WAL and its
  // schema are not waited for on the disk (what a crash takes of them, the next open
  // makes again). Every commit after the setup is synchronous NORMAL.
  localdb::exec(h_, fresh ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=NORMAL");
  localdb::exec(h_, "PRAGMA journal_mode=WAL");
  // A page cache for the hot index pages of bulk puts and listings (the default is
  // 2 MiB). It counts fully in the agent's memory once a scan has filled it; pages
  // beyond it come back from the system's file cache.
  localdb::exec(h_, "PRAGMA cache_size=-16384");
  // Checkpoint every 8192 pages (32 MiB of WAL) instead of 1000: a scan writes batch after
  // batch, and copying pages back to the main file every few batches halved its speed.
  localdb::exec(h_, "PRAGMA wal_autocheckpoint=8192");
  localdb::exec(h_, "BEGIN");
  try {
    localdb::exec(h_, kSchema);
    localdb::create_search_index(h_);
    try {
      // Files made before staged uploads existed lack clouddrive.pending.
      bool has_pending = false;
      Stmt cols(h_, "PRAGMA table_info(clouddrive)");
      while (cols.step())
        if (cols.text(1) == "pending") has_pending = true;
      if (!has_pending)
        localdb::exec(h_,
                      "ALTER TABLE clouddrive ADD COLUMN pending INTEGER NOT NULL DEFAULT 0");
    } catch (const std::exception&) {
      // An older file that cannot be migrated still opens; the drive then fails loudly.
    }
    localdb::exec(h_, "COMMIT");
  } catch (...) {
    sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  localdb::exec(h_, "PRAGMA synchronous=NORMAL");
}

sqlite3* DB::conn() {
  if (!h_) throw DbError("index database is closed");
  return h_;
}

std::int64_t DB::now() const { return opt_.clock ? opt_.clock() : mw::now(); }

std::vector<Json> DB::q(const std::string& sql, const Args& args) {
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(), sql);
  for (std::size_t i = 0; i < args.size(); ++i) s.bind_json(static_cast<int>(i + 1), args[i]);
  std::vector<Json> rows;
  int n = s.columns();
  std::vector<std::string> names;
  for (int c = 0; c < n; ++c) names.push_back(s.name(c));
  while (s.step()) {
    Json row = Json::object();
    for (int c = 0; c < n; ++c) row[names[c]] = s.json(c);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<Json> DB::one(const std::string& sql, const Args& args) {
  auto rows = q(sql, args);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void DB::x(const std::string& sql, const Args& args) {
  mark_write();
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(), sql);
  for (std::size_t i = 0; i < args.size(); ++i) s.bind_json(static_cast<int>(i + 1), args[i]);
  s.run();
}

void DB::many(const std::string& sql, const std::vector<Args>& rows) {
  mark_write();
  std::lock_guard<std::recursive_mutex> g(lk_);
  sqlite3* h = conn();
  Stmt s(h, sql);
  localdb::exec(h, "BEGIN");
  try {
    for (const auto& args : rows) {
      s.reset();
      for (std::size_t i = 0; i < args.size(); ++i) s.bind_json(static_cast<int>(i + 1), args[i]);
      s.run();
    }
    localdb::exec(h, "COMMIT");
  } catch (...) {
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void DB::close() {
  stop_refresh();
  std::lock_guard<std::recursive_mutex> g(lk_);
  if (!h_) return;
  sqlite3_finalize(data_version_);
  data_version_ = nullptr;
  sqlite3_close_v2(h_);
  h_ = nullptr;
}

}  // namespace mw
