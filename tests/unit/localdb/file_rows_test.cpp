// Operations on indexed files: put, cloud state, scans, listings, search, filters.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "db_fixture.h"
#include "support/fake_windows.h"
#include "util/files.h"

namespace fs = std::filesystem;

namespace mw::test {
namespace {

using Files = DbTest;

// Keeps the order of the rows, so the comparisons also check the order.
std::vector<std::string> names(const std::vector<FileRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// "sub/../Docs/Report.PDF" is normalised to Docs/Report.PDF. The string size "12" parses to 12,
// and the real mtime 99.7 is cut to 99. The extension is lowercased to ".pdf" and the kind is
// derived from it, while a missing scan_id becomes "". In the third item the given fields win,
// though parent loses its trailing separator and ext is still lowercased; a null size and an empty
// mtime become 0.
TEST_F(Files, PutDerivesMissingFields) {
  db->put({Json{{"path", at("sub/../Docs/Report.PDF")}, {"size", "12"}, {"mtime", 99.7}},
           Json{{"path", at("Docs/v1.2")}, {"is_dir", true}},
           Json{{"path", at("Docs/x.bin")}, {"parent", at("elsewhere/")}, {"name", "shown"},
                {"ext", ".BIN"}, {"kind", "archive"}, {"size", nullptr}, {"mtime", ""},
                {"scan_id", "s9"}}});
  auto r = db->file(at("Docs/Report.PDF"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_json().dump(),
            Json({{"pkey", pkey(at("Docs/Report.PDF"))}, {"path", at("Docs/Report.PDF")},
                  {"parent", at("Docs")}, {"name", "Report.PDF"}, {"is_dir", 0}, {"size", 12},
                  {"ext", ".pdf"}, {"kind", "pdf"}, {"provider_id", ""}, {"object_key", ""},
                  {"link", ""}, {"link_exp", 0}, {"archived", 0}, {"mtime", 99},
                  {"scan_id", ""}, {"updated_at", clock}})
                .dump());

  // A folder's kind is "dir" whatever its name holds.
  auto d = db->file(at("Docs/v1.2"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_dir);
  EXPECT_EQ(d->kind, "dir");
  EXPECT_EQ(d->ext, "");  // a dot in a folder's name is no extension

  auto x = db->file(at("Docs/x.bin"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->parent, at("elsewhere"));
  EXPECT_EQ(x->name, "shown");
  EXPECT_EQ(x->ext, ".bin");
  EXPECT_EQ(x->kind, "archive");
  EXPECT_EQ(x->size, 0);
  EXPECT_EQ(x->mtime, 0);
  EXPECT_EQ(x->scan_id, "s9");
}

// Each batch has a valid first item and an invalid last one: no path, a size with trailing text,
// or an array mtime. put throws invalid_argument, and the valid item is not kept either.
TEST_F(Files, PutRejectsBadItemsAndStoresNothing) {
  std::vector<std::vector<Json>> batches = {
      {entry("ok.txt"), Json{{"name", "no path"}}},
      {entry("ok.txt"), Json{{"path", at("b.txt")}, {"size", "12abc"}}},
      {entry("ok.txt"), Json{{"path", at("b.txt")}, {"mtime", Json::array({1})}}},
  };
  for (const auto& b : batches) EXPECT_THROW(db->put(b), std::invalid_argument) << b.back();
  EXPECT_FALSE(db->file(at("ok.txt")));
  db->put({});  // nothing to do
  EXPECT_EQ(db->counts().files, 0);
}

// The trigger makes the third insert fail inside SQLite. put reports DbError and the first two
// rows are rolled back with it, and the later put shows no transaction was left open.
TEST_F(Files, PutBatchFailingInTheDatabaseIsRolledBack) {
  db->x("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.name = 'bad.txt' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  EXPECT_THROW(db->put({entry("a.txt"), entry("b.txt"), entry("bad.txt")}), DbError);
  EXPECT_FALSE(db->file(at("a.txt")));
  db->put({entry("a.txt")});
  EXPECT_TRUE(db->file(at("a.txt")));
}

// A rescan refreshes what the disk says and keeps what the cloud says.
TEST_F(Files, RescanKeepsCloudState) {
  // The first scan stores size 10. cloud then adds a provider, key, link and link expiry, and the
  // second scan's put must overwrite only size, mtime, scan_id and updated_at.
  db->put({entry("m.mp4", 10, "s1")});
  db->cloud(at("m.mp4"), "pv1", "k/m.mp4", "https://l", 555, true);
  clock += 60;
  db->put({Json{{"path", at("m.mp4")}, {"size", 20}, {"mtime", 200}, {"scan_id", "s2"}}});
  auto r = db->file(at("m.mp4"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 20);
  EXPECT_EQ(r->mtime, 200);
  EXPECT_EQ(r->scan_id, "s2");
  EXPECT_EQ(r->updated_at, clock);
  EXPECT_EQ(r->provider_id, "pv1");
  EXPECT_EQ(r->object_key, "k/m.mp4");
  EXPECT_EQ(r->link, "https://l");
  EXPECT_EQ(r->link_exp, 555);
  EXPECT_TRUE(r->archived);
}

// Under the fake Windows system the key is the path lowercased, with backslashes and doubled
// separators collapsed, so both spellings are one row and a lookup in any case finds it. A file at
// a drive root keeps the root with its backslash as parent, and kids finds it there.
TEST_F(Files, WindowsPathsDifferingInCaseAreOneRow) {
  FakeWindows win;
  DB wdb(dir / "win.db", options(&win));
  wdb.put({Json{{"path", "C:\\Data\\A.PDF"}, {"size", 1}}});
  wdb.put({Json{{"path", "c:/data//a.pdf"}, {"size", 2}}});
  EXPECT_EQ(wdb.counts().files, 1);
  auto r = wdb.file("C:\\DATA\\a.Pdf");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pkey, "c:\\data\\a.pdf");
  EXPECT_EQ(r->path, "c:\\data\\a.pdf");  // the newer spelling wins
  EXPECT_EQ(r->parent, "c:\\data");
  EXPECT_EQ(r->size, 2);
  wdb.put({Json{{"path", "D:\\top.txt"}}});
  EXPECT_EQ(wdb.file("d:\\TOP.txt")->parent, "D:\\");
  EXPECT_EQ(names(wdb.kids("D:\\")), std::vector<std::string>{"top.txt"});
}

// cloud on a path the index lacks creates the row. If the file exists, size (5 bytes) and mtime
// are read from the disk; if it is gone, both are 0, and kind and ext still follow the name
// (".MP4" gives "video" and ".mp4"). The sixth argument false keeps archived off, and omitting it
// makes the row archived.
TEST_F(Files, CloudIndexesAMissingFileFromTheDisk) {
  write_file(dir / "on disk.pdf", "12345");
  fs::last_write_time(dir / "on disk.pdf",
                      fs::file_time_type::clock::from_sys(
                          std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
  db->cloud(at("on disk.pdf"), "pv1", "k1", "", 0, false);
  auto r = db->file(at("on disk.pdf"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 5);
  EXPECT_EQ(r->mtime, 1600000000);
  EXPECT_EQ(r->kind, "pdf");
  EXPECT_EQ(r->parent, dir.str());
  EXPECT_EQ(r->scan_id, "");
  EXPECT_EQ(r->object_key, "k1");
  EXPECT_FALSE(r->archived);

  db->cloud(at("gone/clip.MP4"), "pv2", "k2");
  auto g = db->file(at("gone/clip.MP4"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size, 0);
  EXPECT_EQ(g->mtime, 0);
  EXPECT_EQ(g->kind, "video");
  EXPECT_EQ(g->ext, ".mp4");
  EXPECT_TRUE(g->archived);
  EXPECT_EQ(g->provider_id, "pv2");
  EXPECT_EQ(g->updated_at, clock);
}

// A path with no row, the empty key and an unknown key must leave every row unchanged. touch_key
// sets size, mtime and updated_at on the row holding the key. cloud_clear resets every cloud field
// but keeps size.
TEST_F(Files, CloudClearAndTouchKey) {
  db->put({entry("a.pdf", 5), entry("b.pdf", 6)});
  db->cloud(at("a.pdf"), "pv1", "ka", "https://l", 9);
  db->cloud(at("b.pdf"), "pv1", "kb");
  auto before = db->q("SELECT * FROM files ORDER BY pkey");

  // Paths and keys that no row holds, and the empty key, change nothing.
  db->cloud_clear(at("nothing.pdf"));
  db->touch_key("", 1, 1);
  db->touch_key("no-such-key", 1, 1);
  EXPECT_EQ(db->q("SELECT * FROM files ORDER BY pkey"), before);

  clock += 10;
  db->touch_key("kb", 77, 88);
  auto b = db->file(at("b.pdf"));
  EXPECT_EQ(b->size, 77);
  EXPECT_EQ(b->mtime, 88);
  EXPECT_EQ(b->updated_at, clock);

  db->cloud_clear(at("a.pdf"));
  auto a = db->file(at("a.pdf"));
  EXPECT_EQ(a->provider_id, "");
  EXPECT_EQ(a->object_key, "");
  EXPECT_EQ(a->link, "");
  EXPECT_EQ(a->link_exp, 0);
  EXPECT_FALSE(a->archived);
  EXPECT_EQ(a->updated_at, clock);
  EXPECT_EQ(a->size, 5);
}

// done_scan("new") removes rows whose scan_id is not "new" unless they hold a cloud key. B and
// B/x.txt go, B/moved.pdf stays because of its key, and A/y.txt stays because of its scan; C has
// no scan_id and goes too.
TEST_F(Files, DoneScanKeepsThisScanAndCloudCopies) {
  db->put({Json{{"path", at("B")}, {"is_dir", true}, {"scan_id", "old"}}, entry("B/x.txt", 1, "old"),
           entry("B/moved.pdf", 1, "old"), entry("A/y.txt", 1, "new")});
  db->cloud(at("B/moved.pdf"), "pv1", "k");
  db->put({Json{{"path", at("C")}, {"is_dir", true}}});  // written by another operation
  db->done_scan("new");
  std::set<std::string> left;
  for (const auto& r : db->q("SELECT path FROM files")) left.insert(r["path"]);
  EXPECT_EQ(left, (std::set<std::string>{at("A/y.txt"), at("B/moved.pdf")}));
}

// Only direct children of d are listed: zdir/deep.txt and dd/other.txt are left out, and the
// trailing separator on "d/" makes no difference. Folders come first, then names ignoring case. An
// unknown folder gives an empty list.
TEST_F(Files, KidsListFoldersFirstThenNameIgnoringCase) {
  db->put({entry("d/b.txt"), entry("d/A.txt"), entry("d/c.txt"),
           Json{{"path", at("d/zdir")}, {"is_dir", true}}, Json{{"path", at("d/Adir")}, {"is_dir", true}},
           entry("d/zdir/deep.txt"), entry("dd/other.txt")});
  EXPECT_EQ(names(db->kids(at("d/"))),
            (std::vector<std::string>{"Adir", "zdir", "A.txt", "b.txt", "c.txt"}));
  EXPECT_TRUE(db->kids(at("nothing")).empty());
}

// "%", "_" and the backslash match only themselves, not as LIKE wildcards, so "500 list.pdf" and
// "axb.txt" never match. A query matching only a folder's name returns the files under it and not
// the folder.
TEST_F(Files, SearchTreatsWildcardsLiterally) {
  db->put({entry("50% off.pdf"), entry("500 list.pdf"), entry("a_b.txt"), entry("axb.txt"),
           entry("back\\slash.txt"), entry("backslash.txt"), entry("Reports/q1.xlsx"),
           Json{{"path", at("Reports")}, {"is_dir", true}}});
  struct Case {
    std::string q;
    std::vector<std::string> want;
  } cases[] = {
      {"50%", {"50% off.pdf"}},
      {"_", {"a_b.txt"}},
      {"\\", {"back\\slash.txt"}},
      {"OFF", {"50% off.pdf"}},      // ASCII letters match in any case
      {"reports", {"q1.xlsx"}},      // the path matches, folders are left out
      {"%", {"50% off.pdf"}},
  };
  // On Windows a backslash separates folders, so "back\\slash.txt" is slash.txt in "back".
  const bool windows = sys_default().flavor() == Flavor::Windows;
  for (const auto& c : cases) {
    if (windows && c.q == "\\") continue;
    EXPECT_EQ(names(db->search(c.q)), c.want) << c.q;
  }
  // The search for "." matches the seven files and leaves out the Reports folder, and a limit of 2
  // keeps the first two.
  EXPECT_EQ(db->search(".", 80).size(), 7u);
  EXPECT_EQ(names(db->search(".", 2)), (std::vector<std::string>{"50% off.pdf", "500 list.pdf"}));
}

// Every row starts at the same clock, then both.pdf, cloud1.pdf, cloud2.mp3 and other.pdf are
// written one second apart. The expected lists put archived rows first, then the rest, each group
// newest first. "local" means no key, "both" means a key without archiving, and "cloud" means
// archived. An unknown status filters nothing, and the folder never appears.
TEST_F(Files, FindFiltersAndOrders) {
  db->put({entry("local.pdf"), entry("both.pdf"), entry("cloud1.pdf"), entry("cloud2.mp3"),
           entry("other.pdf"), Json{{"path", at("folder")}, {"is_dir", true}}});
  clock += 1;
  db->cloud(at("both.pdf"), "pv1", "kb", "", 0, false);
  clock += 1;
  db->cloud(at("cloud1.pdf"), "pv1", "k1");
  clock += 1;
  db->cloud(at("cloud2.mp3"), "pv2", "k2");
  clock += 1;
  db->put({entry("other.pdf")});  // newest local row

  struct Case {
    std::string kind, status, provider;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", "", {"cloud2.mp3", "cloud1.pdf", "other.pdf", "both.pdf", "local.pdf"}},
      {"all", "all", "", {"cloud2.mp3", "cloud1.pdf", "other.pdf", "both.pdf", "local.pdf"}},
      {"pdf", "", "", {"cloud1.pdf", "other.pdf", "both.pdf", "local.pdf"}},
      {"", "local", "", {"other.pdf", "local.pdf"}},
      {"", "both", "", {"both.pdf"}},
      {"", "cloud", "", {"cloud2.mp3", "cloud1.pdf"}},
      {"", "cloud", "pv1", {"cloud1.pdf"}},
      {"pdf", "cloud", "pv2", {}},
      {"", "weird", "", {"cloud2.mp3", "cloud1.pdf", "other.pdf", "both.pdf", "local.pdf"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(db->find(c.kind, c.status, c.provider)), c.want)
        << c.kind << "/" << c.status << "/" << c.provider;
}

// Limits above 1000 drop to 1000, 0 gives the default of 500, and a negative limit rises to 1;
// 1200 rows make every case reachable.
TEST_F(Files, FindHoldsLimitBetweenOneAndThousand) {
  std::vector<Json> batch;
  for (int i = 0; i < 1200; ++i) batch.push_back(entry("f" + std::to_string(i) + ".txt"));
  db->put(batch);
  std::pair<std::int64_t, std::size_t> cases[] = {{5000, 1000}, {1000, 1000}, {0, 500},
                                                  {-5, 1},      {1, 1},       {7, 7}};
  for (auto [limit, want] : cases)
    EXPECT_EQ(db->find("", "", "", limit).size(), want) << limit;
  EXPECT_EQ(db->find().size(), 500u);
}

TEST_F(Files, MediaAndArch) {
  db->put({entry("a.pdf"), entry("b.mp3"), entry("c.mkv"), entry("d.jpg"), entry("e.txt")});
  clock += 1;
  db->cloud(at("b.mp3"), "pv1", "kb");
  db->cloud(at("d.jpg"), "pv1", "kd");
  db->cloud(at("e.txt"), "pv2", "ke", "", 0, false);
  clock += 1;
  db->put({entry("c.mkv")});

  // The list holds b.mp3, c.mkv and a.pdf and leaves out d.jpg and e.txt. Archived b.mp3 comes
  // before c.mkv, which was written later.
  EXPECT_EQ(names(db->media()), (std::vector<std::string>{"b.mp3", "c.mkv", "a.pdf"}));
  EXPECT_EQ(names(db->media(2)), (std::vector<std::string>{"b.mp3", "c.mkv"}));
  // A path list limits the result to those paths; d.jpg is not listed even when asked for, and
  // zzz.pdf has no row.
  EXPECT_EQ(names(db->media(0, {at("a.pdf"), at("d.jpg"), at("zzz.pdf")})),
            std::vector<std::string>{"a.pdf"});

  // A folder row carrying cloud fields (an index from an older agent, or edited by
  // hand) is nothing to download.
  db->put({Json{{"path", at("album")}, {"is_dir", true}}});
  db->cloud(at("album"), "pv1", "kalbum");

  // arch returns archived file rows, optionally for one provider: the album folder and the
  // unarchived e.txt are absent.
  std::set<std::string> all, pv1;
  for (const auto& r : db->arch()) all.insert(r.name);
  for (const auto& r : db->arch("pv1")) pv1.insert(r.name);
  EXPECT_EQ(all, (std::set<std::string>{"b.mp3", "d.jpg"}));
  EXPECT_EQ(pv1, all);
  EXPECT_TRUE(db->arch("pv2").empty());  // e.txt is not archived
}

TEST_F(Files, Counts) {
  EXPECT_EQ(db->counts().to_json().dump(), R"({"files":0,"bytes":0,"archived":0})");
  db->put({entry("a.pdf", 100), entry("b.pdf", 23), Json{{"path", at("dir")}, {"is_dir", true}}});
  db->cloud(at("a.pdf"), "pv1", "k");
  db->cloud(at("dir"), "pv1", "kd");  // an archived folder counts as archived, not as a file
  // files and bytes count only the two files (100 + 23), while archived counts the archived file
  // and the folder.
  Counts c = db->counts();
  EXPECT_EQ(c.files, 2);
  EXPECT_EQ(c.bytes, 123);
  EXPECT_EQ(c.archived, 2);
}

// The figures are kept between calls; every kind of change must still show at once.
TEST_F(Files, CountsFollowEveryChange) {
  auto figures = [&] { return db->counts().to_json().dump(); };
  EXPECT_EQ(figures(), R"({"files":0,"bytes":0,"archived":0})");
  db->put({entry("a.pdf", 100)});
  EXPECT_EQ(figures(), R"({"files":1,"bytes":100,"archived":0})");
  db->cloud(at("a.pdf"), "pv1", "k");
  EXPECT_EQ(figures(), R"({"files":1,"bytes":100,"archived":1})");
  // touch_key changes a.pdf's size to 7, and bytes must follow.
  db->touch_key("k", 7, 1);
  EXPECT_EQ(figures(), R"({"files":1,"bytes":7,"archived":1})");
  // A raw delete that goes around put must still reset all three figures.
  db->x("DELETE FROM files");
  EXPECT_EQ(figures(), R"({"files":0,"bytes":0,"archived":0})");

  // A write through another connection to the same file (as housekeeping opens one).
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(utf8(dir / "index.db").c_str(), &other, SQLITE_OPEN_READWRITE,
                            nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "INSERT INTO files (pkey, path, name, size, updated_at) "
                         "VALUES ('k1', 'p1', 'n1', 5, 0)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  // The row inserted by the other connection must be counted on the next call, so the kept figures
  // cannot hide writes made outside this DB object.
  EXPECT_EQ(figures(), R"({"files":1,"bytes":5,"archived":0})");
}

TEST_F(Files, PagesVisitEveryRowOnceInKeyOrder) {
  // Zero rows, a few, and counts below and above 1000 check that paging skips and repeats nothing;
  // the sorted, unique pkeys show key order.
  for (int n : {0, 3, 800, 1001}) {
    SCOPED_TRACE(n);
    db->x("DELETE FROM files");
    std::vector<Json> batch;
    for (int i = 0; i < n; ++i) batch.push_back(entry("p" + std::to_string(i) + ".txt"));
    db->put(batch);
    std::vector<std::string> seen;
    db->pages([&](const FileRow& r) {
      seen.push_back(r.pkey);
      db->file(r.path);  // callers may use the index while paging
    });
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  }
}

}  // namespace
}  // namespace mw::test
