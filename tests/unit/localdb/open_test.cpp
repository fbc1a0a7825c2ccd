// Opening the index: schema, settings, migration of older files, damaged files,
// generic access, closing and sharing the connection between threads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "db_fixture.h"
#include "util/fspath.h"

namespace fs = std::filesystem;

namespace mw::test {
namespace {

// The NOT LIKE filter drops SQLite's own objects, whose names begin with "sqlite".
std::set<std::string> names_of(DB& db, const std::string& type) {
  std::set<std::string> out;
  for (const auto& r : db.q("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite%'",
                            {type}))
    out.insert(r["name"].get<std::string>());
  return out;
}

// Builds a database file from SQL text with SQLite directly (an older agent's file).
void make_db(const fs::path& file, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free releases it, and the assertion waits until after
  // close, so a failed exec still closes the handle before the early return.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

using DbOpen = DbTest;

// Besides the five tables, search_tri brings its own config, data, docsize and idx tables as an
// FTS5 table does. The clouddrive column list shows pending after mtime.
TEST_F(DbOpen, CreatesTablesIndexesAndSearchIndexInWalMode) {
  // The five tables, and the search index's copy, trigram index and list of changes.
  EXPECT_EQ(names_of(*db, "table"),
            (std::set<std::string>{"clouddrive", "files", "logs", "providers", "stitches",
                                   "search_text", "search_dirty", "search_tri", "search_tri_config",
                                   "search_tri_data", "search_tri_docsize", "search_tri_idx"}));
  EXPECT_EQ(names_of(*db, "index"),
            (std::set<std::string>{"idx_cd_parent", "idx_files_parent", "idx_files_prov",
                                   "idx_files_scan", "idx_files_name"}));
  EXPECT_EQ(db->one("PRAGMA journal_mode")->at("journal_mode"), "wal");
  EXPECT_EQ(db->one("PRAGMA synchronous")->at("synchronous"), 1);  // NORMAL

  std::vector<std::string> cols;
  for (const auto& r : db->q("PRAGMA table_info(clouddrive)")) cols.push_back(r["name"]);
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "provider_id", "parent", "path", "name",
                                            "is_dir", "object_key", "size", "mtime", "pending",
                                            "created_at", "updated_at"}));
}

// Destroying the DB closes the file, and a new DB on the same path must still find the row.
TEST_F(DbOpen, ReopeningKeepsRows) {
  db->put({entry("a.txt")});
  db.reset();
  db = std::make_unique<DB>(dir / "index.db", options());
  EXPECT_TRUE(db->file(at("a.txt")));
}

// The fixture file is older-schema SQL run through make_db. Opening it must add pending as 0 to
// its two clouddrive rows, keep its other rows readable, and create the missing tables so savep
// and a pending cd_add work.
TEST_F(DbOpen, OlderFileGainsPendingColumnWithZero) {
  db.reset();
  fs::path file = dir / "old.db";
  make_db(file, read_file(fs::path(MW_SOURCE_DIR) / "tests/fixtures/localdb/old_schema.sql"));

  DB old(file, options());
  auto rows = old.q("SELECT path, pending FROM clouddrive ORDER BY path");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(r["pending"], 0) << r["path"];
  auto b = old.cd_get("pv1", "docs/b.txt");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->pending);
  EXPECT_EQ(b->object_key, "_marrowick/drive/k2-b.txt");
  // The rest of the old file is intact and the tables it lacked exist now.
  EXPECT_EQ(old.arch("pv1").size(), 1u);
  EXPECT_TRUE(old.savep(Json{{"id", "pv2"}}).id == "pv2");
  old.cd_add("pv1", "docs/c.txt", "c.txt", false, "k3", 1, 1, true);
  EXPECT_TRUE(old.cd_get("pv1", "docs/c.txt")->pending);
}

// A damaged file makes the constructor fail and stays byte for byte as it was.
TEST_F(DbOpen, DamagedFileFailsAndIsLeftAlone) {
  // 300 separate puts make the file larger than two 4096-byte pages, so "cut in half" and "cut to
  // the first page" are both real truncations. The check for a -wal file shows that close left all
  // the data in the main file.
  for (int i = 0; i < 300; ++i) db->put({entry("f" + std::to_string(i) + ".txt")});
  db.reset();
  std::string good = read_file(dir / "index.db");
  ASSERT_GT(good.size(), 8192u);
  ASSERT_FALSE(fs::exists(dir / "index.db-wal"));

  std::string schema_page = good;
  // Bytes from 100 to the end of the first page are overwritten, so SQLite's 100-byte file header
  // still looks valid while the schema on that page is garbage.
  for (std::size_t i = 100; i < 4096 && i < schema_page.size(); ++i) schema_page[i] = '\x5a';
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"text file", "this is not a database at all, only some text\n"},
      {"header cut short", good.substr(0, 60)},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"cut to the first page", good.substr(0, 4096)},
      {"schema page overwritten", schema_page},
  };
  // Each damaged file must make the constructor throw DbError naming the file, keep its bytes, and
  // create no -wal file. Any -shm file is removed before the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = dir / "bad.db";
    write_file(file, c.bytes);
    try {
      DB bad(file, options());
      ADD_FAILURE() << "opened a damaged file";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(file), c.bytes);
    EXPECT_FALSE(fs::exists(dir / "bad.db-wal"));
    fs::remove(dir / "bad.db-shm");
    fs::remove(file);
  }
}

TEST_F(DbOpen, InAFolderWithAChineseName) {
  // A profile folder named in Chinese: the file must be opened by its real name, which
  // an ANSI code page cannot spell.
  fs::path folder = fs_path(utf8(dir.path()) + "/用户 张伟/数据");
  fs::create_directories(folder);
  const std::string doc = utf8(folder) + "/报告.pdf";
  {
    DB db2(folder / "index.db", options());
    db2.put({Json{{"path", doc}, {"size", 3}, {"scan_id", "s1"}}});
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(utf8(e.path().filename()));
  // The listing must hold "index.db" in that folder, which shows the file was created under its
  // real Unicode path.
  EXPECT_TRUE(names.count("index.db"));
  DB again(folder / "index.db", options());
  auto row = again.file(doc);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "报告.pdf");

  // A failure names the file in UTF-8 too.
  write_file(folder / "bad.db", "not a database");
  try {
    DB bad(folder / "bad.db", options());
    ADD_FAILURE() << "opened a damaged file";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find(utf8(folder / "bad.db")), std::string::npos) << e.what();
  }
}

TEST_F(DbOpen, UnopenableLocationFails) {
  // The parent folder does not exist, so the file cannot be created and the constructor throws
  // DbError.
  EXPECT_THROW(DB(dir / "missing" / "index.db", options()), DbError);
}

TEST_F(DbOpen, RefusesToRunWithoutSecretCodec) {
  DBOptions o = options();
  o.protect = nullptr;
  // Without the protect callback the constructor refuses with invalid_argument before anything
  // else.
  EXPECT_THROW(DB(dir / "other.db", o), std::invalid_argument);
}

TEST_F(DbOpen, GenericAccessBindsValues) {
  // Text that would change the statement if it were spliced in stays a value.
  std::string nasty = "x'); DROP TABLE files; --";
  db->x("INSERT INTO logs (id, op, created_at) VALUES (?, ?, ?)", {nasty, "archive", 5});
  // count and detail were not given, so 0 and "{}" come from the table's defaults.
  auto row = db->one("SELECT id, op, count, detail, created_at FROM logs WHERE id = ?", {nasty});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->dump(),
            Json({{"id", nasty}, {"op", "archive"}, {"count", 0}, {"detail", "{}"}, {"created_at", 5}})
                .dump());
  EXPECT_FALSE(db->one("SELECT id FROM logs WHERE id = ?", {"nope"}));
  EXPECT_EQ(names_of(*db, "table").count("files"), 1u);
  // null, reals and booleans bind as themselves.
  auto v = db->one("SELECT ? AS a, ? AS b, ? AS c", {nullptr, 1.5, true});
  EXPECT_EQ(v->dump(), R"({"a":null,"b":1.5,"c":1})");
}

// Both rows run in one transaction. The duplicate id in the second call rolls back s3 as well, and
// afterwards the connection still accepts statements.
TEST_F(DbOpen, ManyIsOneTransaction) {
  db->many("INSERT INTO stitches (id, name, created_at) VALUES (?, ?, ?)",
           {{"s1", "a", 1}, {"s2", "b", 2}});
  EXPECT_EQ(db->stitches().size(), 2u);
  // The second row violates the primary key: the first one must not stay.
  EXPECT_THROW(db->many("INSERT INTO stitches (id, name, created_at) VALUES (?, ?, ?)",
                        {{"s3", "c", 3}, {"s1", "dup", 4}}),
               DbError);
  EXPECT_EQ(db->stitches().size(), 2u);
  EXPECT_FALSE(db->gets("s3"));
  // The connection is usable after the rollback.
  db->x("DELETE FROM stitches WHERE id = ?", {"s2"});
  EXPECT_EQ(db->stitches().size(), 1u);
}

// The DbError text must include SQLite's own message.
TEST_F(DbOpen, DatabaseErrorsCarrySqliteMessage) {
  try {
    db->q("SELECT nope FROM files");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("no such column: nope"), std::string::npos);
  }
}

// After close, every listed method throws DbError instead of using a closed connection.
TEST_F(DbOpen, EveryUseAfterCloseThrows) {
  db->close();
  db->close();  // a second close is harmless
  std::vector<std::pair<const char*, std::function<void()>>> uses = {
      {"q", [&] { db->q("SELECT 1"); }},
      {"x", [&] { db->x("DELETE FROM logs"); }},
      {"many", [&] { db->many("DELETE FROM logs", {{}}); }},
      {"file", [&] { db->file("/a"); }},
      {"put", [&] { db->put({Json{{"path", "/a"}}}); }},
      {"cloud", [&] { db->cloud("/a", "pv", "k"); }},
      {"kids", [&] { db->kids("/"); }},
      {"counts", [&] { db->counts(); }},
      {"pages", [&] { db->pages([](const FileRow&) {}); }},
      {"cd_add", [&] { db->cd_add("pv", "a", "a", true); }},
      {"cd_seed", [&] { db->cd_seed({"pv"}); }},
      {"log", [&] { db->log("lg1", "", "archive", 0, Json::object()); }},
      {"getlog", [&] { db->getlog("lg1"); }},
      {"savep", [&] { db->savep(Json{{"id", "pv"}}); }},
      {"provs", [&] { db->provs(); }},
      {"stitch", [&] { db->stitch(Json{{"id", "s"}}); }},
  };
  for (const auto& [name, use] : uses) EXPECT_THROW(use(), DbError) << name;
}

// Several threads share the one connection; the lock keeps every statement whole.
TEST_F(DbOpen, ThreadsShareTheConnection) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        std::string rel = "t" + std::to_string(t) + "/f" + std::to_string(i) + ".pdf";
        db->put({entry(rel, i)});
        db->cloud(at(rel), "pv" + std::to_string(t), "k" + rel);
        db->find("", "cloud");
        db->log("lg" + std::to_string(t), "", "archive", i, Json{{"n", i}});
      }
    });
  }
  for (auto& th : threads) th.join();
  Counts c = db->counts();
  EXPECT_EQ(c.files, 200);
  EXPECT_EQ(c.archived, 200);
  EXPECT_EQ(db->logs().size(), 4u);
}

}  // namespace
}  // namespace mw::test
