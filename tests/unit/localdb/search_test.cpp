// Search over names and paths: whatever narrows the rows, the answer must be
// the one of the plain LIKE scan, row for row, before and after the search
// index catches up with puts, deletions, renames and cloud state changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"

namespace mw::test {
namespace {

using Search = DbTest;

// The definition the index must reproduce, written independently of the unit.
std::vector<std::string> plain(DB& db, const std::string& q, std::int64_t limit) {
  std::string esc;
  for (char c : q) {
    if (c == '\\' || c == '%' || c == '_') esc.push_back('\\');
    esc.push_back(c);
  }
  std::vector<std::string> keys;
  for (const auto& r : db.q("SELECT pkey FROM files WHERE is_dir = 0 AND (name "
                            "LIKE ?1 ESCAPE '\\' OR "
                            "path LIKE ?1 ESCAPE '\\') ORDER BY name COLLATE "
                            "NOCASE, rowid LIMIT ?2",
                            {"%" + esc + "%", limit}))
    keys.push_back(r["pkey"].get<std::string>());
  return keys;
}

std::vector<std::string> keys(const std::vector<FileRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.pkey);
  return out;
}

// Queries of every shape: ASCII in any case, Chinese, wildcards and the escape
// character, one and two characters, matches that are rare and matches on every
// row (the temporary folder's own name is in every path).
std::vector<std::string> queries(const std::string& every_path) {
  return {"report",     "REPORT",     "RePoRt_1", "eport 7", "合同",     "合同1",
          "报告书",     "照",         "%",        "50%",     "_",        "a_b",
          "\\",         "h\\s",       "a",        "Q",       "9",        "zz",
          "ärger",      "Ärger",      "same",     "d1",      every_path, "none of these",
          "\"quoted\"", "x\" OR \"y", "ä",        "Ä",       "书",       "F",
          "%_",         "zq"};
}

class SearchTable : public Search {
 protected:
  void SetUp() override {
    Search::SetUp();
    const bool windows = sys_default().flavor() == Flavor::Windows;
    // More rows than the index treats as "many" candidates, so that every way
    // of answering (candidates, ordered walk, scan of the copy) is taken by
    // some query.
    const char* shapes[] = {"Report_%d.pdf", "report %d.PDF", "合同%d.docx",  "50%% off %d.txt",
                            "a_b%d",         "axb%d",         "Ärger%d.txt",  "same.txt",
                            "照片.jpg",      "h\\s%d",        "\"quoted\" %d"};
    std::vector<Json> batch;
    for (int i = 0; i < 10600; ++i) {
      const char* shape = shapes[i % (sizeof shapes / sizeof *shapes)];
      if (windows && std::string(shape).find('\\') != std::string::npos) shape = "plain%d";
      char name[64];
      std::snprintf(name, sizeof name, shape, i);
      std::string folder = "dir" + std::to_string(i / 400);
      batch.push_back(entry(folder + "/" + name, i));
      if (i % 400 == 0) batch.push_back(Json{{"path", at(folder)}, {"is_dir", true}});
    }
    batch.push_back(entry("报告书/readme"));
    // Short matches at the very end of a name and a path, and a name of two
    // characters.
    batch.push_back(entry("short/zq"));
    batch.push_back(entry("short/note.zq"));
    batch.push_back(entry("short/年书"));
    db->put(batch);
    every = utf8(dir.path().filename()).substr(0, 6);
  }

  // Through a second connection whose short walk gives up early, so that short
  // queries with many matches also take the scan of the copy.
  void expect_same(const std::string& when) {
    DBOptions o = options();
    o.short_walk_rows = 50;
    DB early(dir / "index.db", o);
    for (const auto& q : queries(every))
      for (std::int64_t limit : {1, 80, -1}) {
        const std::vector<std::string> want = plain(*db, q, limit);
        for (DB* d : {db.get(), &early})
          ASSERT_EQ(keys(d->search(q, limit)), want)
              << when << ": q=" << q << " limit=" << limit << (d == &early ? " (early)" : "");
      }
  }

  std::string every;
};

TEST_F(SearchTable, SameRowsAsThePlainScanThroughChanges) {
  expect_same("nothing indexed yet");
  EXPECT_TRUE(db->refresh_search());
  expect_same("all indexed");

  // Changes after the index was built: renamed files, a renamed folder,
  // deletions by a later scan, cloud state and a row that only `cloud` created.
  db->put({entry("dir0/renamed report.pdf", 1, "s2"), entry("dir1/合同新.docx", 1, "s2")});
  db->x(
      "UPDATE files SET path = replace(path, 'dir2', 'moved2'), "
      "parent = replace(parent, 'dir2', 'moved2'), name = replace(name, "
      "'Report', 'Memo') "
      "WHERE parent LIKE ?",
      {"%dir2"});
  db->x("DELETE FROM files WHERE name LIKE 'axb1%'");
  db->cloud(at("dir3/Report_1200.pdf"), "pv1", "_marrowick/k1", "", 0, true);
  db->cloud(at("nowhere/cloud report.pdf"), "pv1", "_marrowick/k2", "", 0, true);
  expect_same("changed, not yet refreshed");

  // A refresh in small steps leaves the index partly stale in between.
  EXPECT_FALSE(db->refresh_search(5));
  expect_same("partly refreshed");
  while (!db->refresh_search(500)) {
  }
  expect_same("refreshed again");

  db->done_scan("s2");  // every row but the two of the last scan and the cloud rows goes
  expect_same("after a scan removed rows");
  EXPECT_TRUE(db->refresh_search());
  expect_same("refreshed after the removal");
  EXPECT_EQ(db->search("report", -1).size(), 3u);
}

TEST_F(Search, OlderFileGetsTheIndexOnOpen) {
  db->put({entry("Docs/Annual Report.pdf"), entry("Docs/notes.txt")});
  db->refresh_search();
  // What a file from before the search index looks like.
  for (const char* sql :
       {"DROP TRIGGER files_search_insert", "DROP TRIGGER files_search_delete",
        "DROP TRIGGER files_search_update", "DROP INDEX idx_files_name", "DROP TABLE search_tri",
        "DROP TABLE search_text", "DROP TABLE search_dirty"})
    db->x(sql);
  db.reset();
  db = std::make_unique<DB>(dir / "index.db", options());
  EXPECT_EQ(db->one("SELECT count(*) AS n FROM search_dirty")->at("n"), 2);
  auto found = db->search("annual");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Annual Report.pdf");
  EXPECT_TRUE(db->refresh_search());
  EXPECT_EQ(db->one("SELECT count(*) AS n FROM search_text")->at("n"), 2);
  EXPECT_EQ(keys(db->search("annual")), keys(found));
  EXPECT_EQ(db->search("notes").size(), 1u);
}

TEST_F(Search, RefreshesInTheBackgroundOnceQuiet) {
  db.reset();
  DBOptions o = options();
  o.refresh_in_background = true;
  db = std::make_unique<DB>(dir / "index.db", o);
  db->put({entry("a.txt"), entry("b.txt")});
  std::int64_t left = 2;
  for (int i = 0; i < 100 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = db->one("SELECT count(*) AS n FROM search_dirty")->at("n").get<std::int64_t>();
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(db->one("SELECT count(*) AS n FROM search_text")->at("n"), 2);
  db->close();  // stops the thread; later calls fail as after any close
  EXPECT_THROW(db->refresh_search(), DbError);
}

}  // namespace
}  // namespace mw::test
