// Housekeeping over a data directory of the test's own.
#include "housekeeping/housekeeping.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "support/tempdir.h"
#include "util/fileio.h"
#include "util/fspath.h"
#include "util/home.h"

namespace mw::test {
namespace {

namespace fs = std::filesystem;
namespace hk = mw::housekeeping;

// Each test gets its own temporary folder as MW_HOME; the variable is set before ensure() runs, so
// ensure() works on that folder and not on a real home.
class Housekeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<ScopedEnv>("MW_HOME", tmp.path().c_str());
    ensure();
  }
  fs::path at(const std::string& rel) { return tmp / rel; }
  // age is in seconds: 0 keeps the write time, any other value backdates the file to now() minus
  // age, e.g. 30 * kDay for a month-old log.
  void put(const std::string& rel, const std::string& data, std::int64_t age = 0) {
    write_file(at(rel), data);
    if (age) set_file_times(at(rel), now() - age);
  }

  TempDir tmp;
  std::unique_ptr<ScopedEnv> env;
};

// Seconds in one day; the retention ages below are all counted in seconds.
constexpr std::int64_t kDay = 86400;

TEST_F(Housekeeping, UsageCountsFilesOfEachTargetAndMissingOnesAsZero) {
  put("tmp/open/a", "12345");
  put("tmp/share/deep/b", "12");
  put("cache/c", "1");
  put("index.db", "0123456789");
  // The 9-byte -wal side file is not counted: db reports 10 bytes, the size of index.db alone.
  put("index.db-wal", "side file");
  // logs is removed so that a missing target still reports 0 files rather than being left out.
  fs::remove_all(at("logs"));
  // Links are the agent's entries, not what they point to: neither a linked
  // file's size nor a linked folder's files count.
  put("outside/big", std::string(1000, 'x'));
  fs::create_symlink(at("outside/big"), at("tmp/open/link"));
  fs::create_directory_symlink(at("outside"), at("cache/folder-link"));
  // tmp holds 5 + 2 = 7 bytes in 2 files and cache holds 1; the 1000-byte file reached through the
  // links adds nothing. That gives a total of 7 + 1 + 0 + 10 = 18 bytes and 2 + 1 + 0 + 1 = 4
  // files.
  Json u = hk::usage({{"db", at("index.db").string()}});
  EXPECT_EQ(u["targets"]["tmp"], (Json{{"path", at("tmp").string()}, {"bytes", 7}, {"files", 2}}));
  EXPECT_EQ(u["targets"]["cache"]["bytes"], 1);
  EXPECT_EQ(u["targets"]["logs"]["files"], 0);
  EXPECT_EQ(u["targets"]["db"]["bytes"], 10);
  EXPECT_EQ(u["total"], 18);
  EXPECT_EQ(u["files"], 4);
  std::vector<std::string> order;
  for (auto& [k, v] : u["targets"].items()) order.push_back(k);
  // The targets come out in a fixed order: tmp, cache and logs, then db, the one passed in.
  EXPECT_EQ(order, (std::vector<std::string>{"tmp", "cache", "logs", "db"}));
}

// With no arguments the types are tmp, cache and logs and the cutoff is 7 days. tmp frees 4 + 2
// bytes and cache frees 3. logs frees only the two 8-day-old files (4 + 3 = 7 bytes), for 16 bytes
// and 5 files in all.
TEST_F(Housekeeping, DefaultTypesEmptyTmpAndCacheAndAgeLogs) {
  put("tmp/open/a.pdf", "aaaa");
  put("tmp/loose", "bb");
  put("cache/x/y", "ccc");
  // agent.log and desktop.log stay even though they are 30 days old, far past the cutoff.
  put("logs/agent.log", "keep", 30 * kDay);
  put("logs/desktop.log", "keep", 30 * kDay);
  put("logs/agent.log.1", "old!", 8 * kDay);
  put("logs/old/agent.log", "old", 8 * kDay);
  // Six days old is younger than the 7-day cutoff, so the file stays.
  put("logs/webdav.log", "young", 6 * kDay);
  Json r = hk::clean();
  EXPECT_EQ(r["types"], (Json{"tmp", "cache", "logs"}));
  EXPECT_EQ(r["detail"]["tmp"], (Json{{"bytes", 6}, {"files", 2}}));
  EXPECT_EQ(r["detail"]["cache"], (Json{{"bytes", 3}, {"files", 1}}));
  EXPECT_EQ(r["detail"]["logs"], (Json{{"bytes", 7}, {"files", 2}}));
  EXPECT_EQ(r["bytes"], 16);
  EXPECT_EQ(r["files"], 5);
  EXPECT_EQ(r["days"], 7);
  EXPECT_TRUE(fs::is_empty(at("cache")));
  EXPECT_FALSE(fs::exists(at("tmp/open")));
  EXPECT_TRUE(fs::exists(at("logs/desktop.log")));
  EXPECT_FALSE(fs::exists(at("logs/agent.log.1")));
  EXPECT_FALSE(fs::exists(at("logs/old/agent.log")));
  EXPECT_TRUE(fs::exists(at("logs/webdav.log")));
}

// The cutoff is now minus max(1, days) days: a file exactly at it stays, one a
// second older goes. Retried when the clock ticks between the set-up and the
// clean.
TEST_F(Housekeeping, LogCutoffIsExact) {
  // -3 and 0 are clamped to a one-day span, yet r["days"] still reports the value that was passed
  // in.
  for (std::int64_t days : {7, 1, -3, 0}) {
    SCOPED_TRACE(days);
    const std::int64_t span = std::max<std::int64_t>(1, days) * kDay;
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::int64_t t = now();
      write_file(at("logs/at.log"), "a");
      write_file(at("logs/older.log"), "b");
      set_file_times(at("logs/at.log"), t - span);
      // This file is exactly one second past the cutoff.
      set_file_times(at("logs/older.log"), t - span - 1);
      Json r = hk::clean({"logs"}, days);
      // If the second changed during the clean, its cutoff may differ from t, so the check would
      // prove nothing; the round is retried.
      if (now() != t) continue;
      EXPECT_TRUE(fs::exists(at("logs/at.log")));
      EXPECT_FALSE(fs::exists(at("logs/older.log")));
      EXPECT_EQ(r["days"], days);
      break;
    }
  }
}

// Unknown names and wrongly cased ones such as "TMP" are dropped. The names that are kept stay in
// the given order, duplicates included.
TEST_F(Housekeeping, TypesAreFilteredAndKeptInOrder) {
  Json r = hk::clean({"nope", "TMP"});
  EXPECT_EQ(r["types"], Json::array());
  EXPECT_EQ(r["bytes"], 0);
  EXPECT_EQ(r["files"], 0);
  EXPECT_EQ(r["detail"], Json::object());
  r = hk::clean({"cache", "x", "cache"});
  EXPECT_EQ(r["types"], (Json{"cache", "cache"}));
}

// Staged uploads of the drive may be running and edit copies hold unsaved work:
// the tmp clean passes over both.
TEST_F(Housekeeping, TmpSparesRunningStagesAndEditCopies) {
  // The one-hour-old stage survives and the one older than a day plus 10 s is removed. The edit
  // copy is never touched. Freed bytes are "dead" (4) plus "x" (1) = 5, in 2 files.
  put("tmp/drive-stage/fresh.part", "running", 3600);
  put("tmp/drive-stage/stale.part", "dead", kDay + 10);
  put("tmp/edit/doc.docx", "unsaved");
  put("tmp/open/x", "x");
  Json r = hk::clean({"tmp"});
  EXPECT_TRUE(fs::exists(at("tmp/drive-stage/fresh.part")));
  EXPECT_FALSE(fs::exists(at("tmp/drive-stage/stale.part")));
  EXPECT_TRUE(fs::exists(at("tmp/edit/doc.docx")));
  EXPECT_FALSE(fs::exists(at("tmp/open")));
  EXPECT_EQ(r["detail"]["tmp"], (Json{{"bytes", 5}, {"files", 2}}));
}

// share removes packs older than one day even when 30 days are passed; the 8 bytes are those of
// "old-pack".
TEST_F(Housekeeping, ShareKeepsPacksYoungerThanADay) {
  put("tmp/share/young.tar.zst", "young", kDay - 60);
  put("tmp/share/old.zip", "old-pack", kDay + 60);
  Json r = hk::clean({"share"}, 30);
  EXPECT_EQ(r["detail"]["share"], (Json{{"bytes", 8}, {"files", 0}}));
  EXPECT_TRUE(fs::exists(at("tmp/share/young.tar.zst")));
  EXPECT_FALSE(fs::exists(at("tmp/share/old.zip")));
}

// ASSERT_EQ inside a void helper ends only the helper, not the test that called it.
void exec(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

// Returns 0 when the file is missing, so an absent -wal reads as empty.
std::int64_t file_bytes(const std::string& f) {
  std::error_code ec;
  auto n = fs::file_size(f, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// The index as the agent keeps it: WAL mode, its connection open the whole time, its
// latest writes still in the -wal file.
TEST_F(Housekeeping, VacuumFreesFreePagesWhileTheAgentsConnectionStaysOpen) {
  std::string file = at("index.db").string();
  sqlite3* agent = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &agent), SQLITE_OK);
  exec(agent, "PRAGMA journal_mode=WAL");
  // A large autocheckpoint threshold keeps recent writes in the -wal instead of moving them into
  // the main file.
  exec(agent, "PRAGMA wal_autocheckpoint=8192");
  exec(agent, "CREATE TABLE t(x BLOB)");
  exec(agent,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
       "INSERT INTO t SELECT randomblob(1000) FROM n");
  // Truncating the WAL first puts all 2000 blobs of 1000 bytes in index.db, so `full` measures the
  // whole table.
  exec(agent, "PRAGMA wal_checkpoint(TRUNCATE)");
  const std::int64_t full = file_bytes(file);
  // 1900 rows go, leaving their pages free inside the file.
  exec(agent, "DELETE FROM t WHERE rowid > 100");
  exec(agent, "INSERT INTO t VALUES (randomblob(1000))");  // a write only the -wal holds

  hk::Targets db_target = {{"db", file}};
  Json r = hk::clean({"vacuum"}, 7, db_target);
  const std::int64_t after = file_bytes(file);
  // Only 101 of the original 2000 rows remain, so the file must shrink to well under a fifth.
  EXPECT_LT(after, full / 5);
  EXPECT_EQ(r["detail"]["vacuum"], (Json{{"bytes", full - after}, {"files", 0}}));
  EXPECT_EQ(file_bytes(file + "-wal"), 0);
  // The agent's connection goes on reading and writing what it wrote.
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(agent, "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // 100 kept rows plus the row that only the -wal held make 101, so the vacuum carried that write
  // through.
  EXPECT_EQ(sqlite3_column_int(st, 0), 101);
  sqlite3_finalize(st);
  exec(agent, "INSERT INTO t VALUES (1)");

  // Nothing left to free.
  exec(agent, "PRAGMA wal_checkpoint(TRUNCATE)");
  // Right after a vacuum and a checkpoint there are no free pages, so nothing is reported.
  EXPECT_EQ(hk::clean({"vacuum"}, 7, db_target)["bytes"], 0);
  sqlite3_close(agent);

  EXPECT_EQ(hk::clean({"vacuum"})["bytes"], 0);  // no db target
  put("broken.db", "this is not a database at all, not even close to one....");
  // A file that is not a database frees nothing, and the failure is written to the agent log
  // instead of being thrown.
  EXPECT_EQ(hk::clean({"vacuum"}, 7, {{"db", at("broken.db").string()}})["bytes"], 0);
  EXPECT_NE(read_file(at("logs/agent.log")).find("vacuum failed: "), std::string::npos);
}

}  // namespace
}  // namespace mw::test
