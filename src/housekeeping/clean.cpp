#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "housekeeping/housekeeping.h"
#include "pack/pack.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/log.h"

namespace mw::housekeeping {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t mtime_of(const fs::path& p, std::error_code& ec) {
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

Size minus(Size before, Size after) {
  return {std::max<std::int64_t>(0, before.bytes - after.bytes),
          std::max<std::int64_t>(0, before.files - after.files)};
}

void remove_entry(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec) return;
  if (fs::is_directory(st))
    fs::remove_all(p, ec);  // errors inside are passed over
  else
    fs::remove(p, ec);
}

// Removes the files below `dir` older than `cutoff` but those `keep` names;
// counts each one that went, measured just before.
template <class Keep>
Size remove_older(const fs::path& dir, std::int64_t cutoff, Keep keep) {
  Size freed;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) continue;
    if (keep(it->path())) continue;
    std::int64_t t = mtime_of(it->path(), e2);
    if (e2 || t >= cutoff) continue;
    Size s = size_of(utf8(it->path()));
    if (fs::remove(it->path(), e2) && !e2) {
      freed.bytes += s.bytes;
      freed.files += s.files;
    }
  }
  return freed;
}

// Empties a folder entry by entry. Freed is what was there before minus what is
// left, so a removal that fails half-way counts only what went.
Size empty_folder(const fs::path& dir, bool is_tmp) {
  Size freed;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return freed;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  for (const auto& p : entries) {
    std::string name = utf8(p.filename());
    // Edit copies hold the user's unsaved work and have their own sweep.
    if (is_tmp && name == "edit") continue;
    Size d;
    if (is_tmp && name == "drive-stage" && fs::is_directory(fs::symlink_status(p, ec))) {
      // A staged upload may be running: only what has not changed for a day
      // goes.
      d = remove_older(p, now() - kDay, [](const fs::path&) { return false; });
    } else {
      Size before = size_of(utf8(p));
      remove_entry(p);
      d = minus(before, size_of(utf8(p)));
    }
    freed.bytes += d.bytes;
    freed.files += d.files;
  }
  return freed;
}

Size clean_logs(std::int64_t days) {
  fs::path dir = path("logs");
  const std::int64_t cutoff = now() - std::max<std::int64_t>(1, days) * kDay;
  return remove_older(dir, cutoff, [&](const fs::path& p) {
    std::string n = utf8(p.filename());
    return (n == "agent.log" || n == "desktop.log") && p.parent_path() == dir;
  });
}

// Runs one statement; the error text, or "" when it succeeded.
std::string run_sql(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return "";
  std::string err = msg ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  return err;
}

// The index runs in WAL mode and the agent's own connection stays open, so VACUUM
// writes the rebuilt pages into the -wal file and index.db keeps its size until a
// checkpoint copies them back and truncates it. The checkpoint before the VACUUM puts
// the agent's pending writes into index.db first, so that the size measured before is
// the database's and the freed bytes are what the compaction gave back.
Size vacuum(const Targets& extra) {
  auto it = std::find_if(extra.begin(), extra.end(), [](const auto& t) { return t.first == "db"; });
  if (it == extra.end()) return {};
  const std::string& file = it->second;
  std::error_code ec;
  if (!fs::is_regular_file(fs_path(file), ec)) return {};
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string err;
  std::int64_t before = 0;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 15000);
    err = run_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    before = size_of(file).bytes;
    if (err.empty()) err = run_sql(db, "VACUUM");
    if (err.empty()) err = run_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  } else {
    err = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  }
  sqlite3_close(db);
  if (!err.empty()) {
    logf("vacuum failed: %s", err);
    return {};
  }
  return {std::max<std::int64_t>(0, before - size_of(file).bytes), 0};
}

}  // namespace

Json clean(const std::vector<std::string>& types, std::int64_t days, const Targets& extra) {
  std::vector<std::string> chosen;
  for (const auto& t : types.empty() ? kDefaultTypes : types)
    if (std::find(kTypes.begin(), kTypes.end(), t) != kTypes.end()) chosen.push_back(t);

  Json detail = Json::object();
  std::int64_t bytes = 0, files = 0;
  for (const auto& t : chosen) {
    Size s;
    if (t == "tmp")
      s = empty_folder(path("tmp"), true);
    else if (t == "cache")
      s = empty_folder(path("cache"), false);
    else if (t == "logs")
      s = clean_logs(days);
    else if (t == "share")
      s = {pack::purge(utf8(path({"tmp", "share"})), 1), 0};
    else if (t == "vacuum")
      s = vacuum(extra);
    detail[t] = Json{{"bytes", s.bytes}, {"files", s.files}};
    bytes += s.bytes;
    files += s.files;
  }
  std::string joined;
  for (const auto& t : chosen) joined += (joined.empty() ? "" : ",") + t;
  logf("self-clean %s: freed %s bytes / %d files", joined, std::to_string(bytes),
       static_cast<int>(files));
  return Json{
      {"types", chosen}, {"detail", detail}, {"bytes", bytes}, {"files", files}, {"days", days}};
}

}  // namespace mw::housekeeping
