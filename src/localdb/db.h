// DB: the index (index.db), one SQLite connection shared by every thread.
// Files, the cloud drive tree, logs, providers and stitches live here.
//
// Every method may be called from any thread: each statement (each batch for
// put and many) runs under one re-entrant lock. Database failures reach the
// caller as DbError with SQLite's own message. After close() every call throws.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "localdb/rows.h"
#include "sys/sys.h"
#include "util/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mw {

// A failure of the database itself: cannot open, corrupt, busy, constraint, full disk.
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a DB needs from outside: the path flavour, the secret codec and the clock.
struct DBOptions {
  Sys* sys = nullptr;  // flavour of native paths and path keys; nullptr: sys_default()
  // Turn a key into its stored form and back (protect/unprotect of util).
  // Both are required: a DB never stores a readable key.
  std::function<std::string(const std::string&)> protect;
  std::function<std::string(const std::string&)> unprotect;
  // Releases what a stored form refers to once the DB no longer holds it (a replaced
  // or deleted key); optional.
  std::function<void(const std::string&)> forget;
  std::function<std::int64_t()> clock;  // whole seconds; nullptr: mw::now
  // Keep the search index's copy of names and paths fresh on a thread of its own
  // ("mw-index") whenever the index has been quiet for a second. Without it the copy
  // is refreshed only by refresh_search(); search results are the same either way.
  bool refresh_in_background = false;
  // Rows a one- or two-character query with many matches walks in result order
  // before it scans the copy instead (matches bunched at the end of the name
  // order).
  std::int64_t short_walk_rows = 60000;
};

// The production options: the running system, util's protect/unprotect, mw::now.
DBOptions default_db_options();

class DB {
 public:
  using Args = std::vector<Json>;

  // Opens (creating when missing) the index file: WAL, synchronous NORMAL, the five
  // tables and four indexes, and the migration of older files. A file that is not a
  // database, is corrupt or truncated throws DbError naming the file, and is left
  // exactly as it was.
  explicit DB(const std::filesystem::path& file);
  DB(const std::filesystem::path& file, DBOptions opt);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // ---- generic access; rows are JSON objects from column name to value ----
  std::vector<Json> q(const std::string& sql, const Args& args = {});
  std::optional<Json> one(const std::string& sql, const Args& args = {});
  void x(const std::string& sql, const Args& args = {});
  // Runs the statement once per argument row in one transaction (rolled back on failure).
  void many(const std::string& sql, const std::vector<Args>& rows);
  // Closes the connection; failures are ignored. Every later call throws DbError.
  void close();

  // ---- files ----
  std::optional<FileRow> file(const std::string& path);
  // Inserts or refreshes one row per item (a scan entry: `path` required; `parent`,
  // `name`, `is_dir`, `size`, `ext`, `kind`, `scan_id`, `mtime` optional) in one
  // transaction. The cloud state of existing rows is kept. A failing batch is rolled
  // back whole. Throws std::invalid_argument for an item without a path or with a
  // size/mtime that is not a whole number.
  void put(const std::vector<Json>& items);
  // The same for rows whose paths are native already (the scanner's): no JSON on the
  // way, `pkey` filled in when empty, `updated_at` set now; one transaction.
  void put_rows(std::vector<FileRow> rows);
  // Records the cloud state of a file, first indexing it from the disk when missing.
  void cloud(const std::string& path, const std::string& provider_id = "",
             const std::string& object_key = "", const std::string& link = "",
             std::int64_t link_exp = 0, bool archived = true);
  void cloud_clear(const std::string& path);
  // Sets size, mtime and updated_at of every row holding this object key ("" : no-op).
  void touch_key(const std::string& object_key, std::int64_t size, std::int64_t mtime);
  // Deletes every row not written by this scan that has no object key.
  void done_scan(const std::string& scan_id);
  // Rows whose parent is the native form of `folder`: folders first, then by name (NOCASE).
  std::vector<FileRow> kids(const std::string& folder);
  // File rows whose name or path contains `query` literally (LIKE, ASCII case-insensitive),
  // by name (NOCASE), then in the order the rows were first indexed; a negative limit
  // sets no bound. Served by a trigram index where it can be; the rows are always those
  // of the plain LIKE scan.
  std::vector<FileRow> search(const std::string& query, std::int64_t limit = 80);
  // Brings the search index's copy up to date for at most `max_rows` changed rows (all
  // when not positive), in one transaction. True when nothing is left to refresh.
  bool refresh_search(std::int64_t max_rows = 0);
  // pdf/audio/video file rows (only those of `paths` when given), archived first, newest
  // first; limited when `limit` is non-zero.
  std::vector<FileRow> media(std::int64_t limit = 0, const std::vector<std::string>& paths = {});
  // Filtered file rows: kind ("" or "all": any), status ("local", "both", "cloud"; other
  // values: any), provider ("": any); at most max(1, min(1000, limit)) rows, 0 meaning 500.
  std::vector<FileRow> find(const std::string& kind = "", const std::string& status = "",
                            const std::string& provider_id = "", std::int64_t limit = 500);
  // File rows (not folders) whose key starts with `prefix` byte for byte, by key. LIKE
  // narrows the search but ignores ASCII case; the exact test keeps /data/Photos from
  // taking /data/photos along where those are two folders.
  std::vector<FileRow> files_under(const std::string& prefix);
  // Archived file rows (never folders: these are what gets downloaded) with an object
  // key, of one provider when given.
  std::vector<FileRow> arch(const std::string& provider_id = "");
  Counts counts();
  // Calls `fn` with every row in pkey order, reading `page_size` rows at a time. The lock
  // is held only while a page is read, so `fn` may use the DB.
  void pages(const std::function<void(const FileRow&)>& fn, std::int64_t page_size = 400);

  // ---- cloud drive tree ----
  std::vector<DriveRow> cd_list(const std::string& provider_id, const std::string& parent = "");
  std::optional<DriveRow> cd_get(const std::string& provider_id, const std::string& path);
  void cd_add(const std::string& provider_id, const std::string& path, const std::string& name,
              bool is_dir, const std::string& object_key = "", std::int64_t size = 0,
              std::int64_t mtime = 0, bool pending = false);
  // Creates every missing folder along `path`. AgentError "路径中已存在同名文件：%s"
  // when a file stands on the way; folders made before it stay.
  void cd_mkdirs(const std::string& provider_id, const std::string& path);
  std::set<std::string> cd_keys(const std::string& provider_id);
  // Adds top-level entries for the indexed cloud objects of these providers that the
  // tree does not hold yet, renaming "a.txt" to "a (2).txt" on a name clash.
  void cd_seed(const std::vector<std::string>& provider_ids);
  void cd_del_key(const std::string& object_key);
  void cd_del_provider(const std::string& provider_id);
  // Deletes pending entries last written more than `age_s` seconds ago.
  void cd_cleanup_pending(std::int64_t age_s = 86400);

  // ---- logs ----
  // Writes (or replaces) the log row; a text `detail` is stored as is, anything else
  // as JSON. Returns the id.
  std::string log(const std::string& id, const std::string& provider_id, const std::string& op,
                  std::int64_t count, const Json& detail);
  // Newest first, without detail; a negative limit sets no bound.
  std::vector<LogRow> logs(const std::string& provider_id = "", std::int64_t limit = 100);
  // The whole row with detail parsed ({} when it is not JSON).
  std::optional<LogRow> getlog(const std::string& id);

  // ---- providers ----
  // Ordered by label (NOCASE). With `secret`, keys are read back with unprotect.
  std::vector<Provider> provs(bool secret = false);
  std::optional<Provider> prov(const std::string& id, bool secret = false);
  // Merges a provider map (public fields plus access_key/secret_key) into the stored
  // row; blank keys keep the stored ones. A failure to protect a key stores nothing.
  Provider savep(const Json& m);
  // Deletes the row (and releases what its stored keys refer to); nothing else.
  void delp(const std::string& id);
  // Rows of this provider with archived 1: how many, and their bytes.
  std::pair<std::int64_t, std::int64_t> prov_archived(const std::string& id);
  // Rows of this provider with archived 1 and an object key (what a deletion would strand).
  std::int64_t prov_cloud_files(const std::string& id);
  // Sum of size over archived rows with an object key, per provider id.
  std::vector<std::pair<std::string, std::int64_t>> archived_bytes();

  // ---- stitches ----
  Stitch stitch(const Json& m);
  std::optional<Stitch> gets(const std::string& id);
  std::vector<Stitch> stitches();  // oldest first
  void delstitch(const std::string& id);

 private:
  sqlite3* conn();  // the open connection; throws when closed. Caller holds lk_.
  std::int64_t now() const;
  void setup();
  void write_rows(const std::vector<FileRow>& rows);
  FileRow make_row(const Json& item, std::int64_t t) const;
  void unprotect_keys(Provider& p) const;
  void forget_key(const std::string& stored) const;
  // The background refresh of the search index (search.cpp).
  void mark_write();
  void refresh_loop();
  void stop_refresh();

  std::filesystem::path file_;
  DBOptions opt_;
  Sys& sys_;
  std::recursive_mutex lk_;
  sqlite3* h_ = nullptr;

  // counts() as last read, and what told the connection's state then.
  Counts counts_;
  bool counts_known_ = false;
  std::int64_t counts_changes_ = 0;
  std::int64_t counts_version_ = 0;
  sqlite3_stmt* data_version_ = nullptr;  // kept for counts(); finalized by close()

  std::atomic<std::int64_t> last_write_ms_{0};
  std::atomic<bool> stopping_{false};
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  std::thread refresher_;
};

}  // namespace mw
