// The cloud drive tree: entries, folder paths, seeding from the index, clean-up.
#include <gtest/gtest.h>

#include <map>

#include "db_fixture.h"
#include "util/errors.h"

namespace mw::test {
namespace {

using Drive = DbTest;

// Keeps the rows' order, so comparing the result also checks the order cd_list returned.
std::vector<std::string> paths(const std::vector<DriveRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.path);
  return out;
}

// Reads the table directly, sorted by path, so rows at every depth show up and cd_list's
// folders-first order and parent filter play no part.
std::vector<std::string> all_paths(DB& db, const std::string& pid) {
  std::vector<std::string> out;
  for (const auto& r : db.q("SELECT path FROM clouddrive WHERE provider_id = ? ORDER BY path", {pid}))
    out.push_back(r["path"]);
  return out;
}

// The second cd_add on the same provider and path keeps the first row's id and created_at and
// replaces name, key, size, mtime and pending. The JSON check fixes the field order of to_json and
// shows that parent is the part before the last slash ("docs/a.txt" gives "docs"), with is_dir and
// pending stored as 0 and 1.
TEST_F(Drive, AddInsertsThenReplacesAllButCreatedAt) {
  db->cd_add("pv1", "docs/a.txt", "a.txt", false, "k1", 10, 20, true);
  auto r = db->cd_get("pv1", "docs/a.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_json().dump(),
            Json({{"id", r->id}, {"provider_id", "pv1"}, {"parent", "docs"}, {"path", "docs/a.txt"},
                  {"name", "a.txt"}, {"is_dir", 0}, {"object_key", "k1"}, {"size", 10},
                  {"mtime", 20}, {"pending", 1}, {"created_at", clock}, {"updated_at", clock}})
                .dump());
  // Keep the insert time, then move the clock 100 seconds so the replacement's updated_at differs
  // from created_at.
  std::int64_t created = clock;
  clock += 100;
  db->cd_add("pv1", "docs/a.txt", "A.TXT", false, "k2", 11, 21, false);
  auto u = db->cd_get("pv1", "docs/a.txt");
  EXPECT_EQ(u->id, r->id);
  EXPECT_EQ(u->name, "A.TXT");
  EXPECT_EQ(u->object_key, "k2");
  EXPECT_EQ(u->size, 11);
  EXPECT_EQ(u->mtime, 21);
  EXPECT_FALSE(u->pending);
  EXPECT_EQ(u->created_at, created);
  EXPECT_EQ(u->updated_at, clock);

  // Paths are compared byte for byte and per provider.
  EXPECT_FALSE(db->cd_get("pv1", "docs/A.txt"));
  EXPECT_FALSE(db->cd_get("pv2", "docs/a.txt"));
  // A top-level path has no slash, so its parent is the empty string.
  db->cd_add("pv1", "top", "top", true);
  EXPECT_EQ(db->cd_get("pv1", "top")->parent, "");
}

// The folder "zdir" comes before the files even though z sorts last, and "A.txt" precedes "b.txt"
// because names compare without case. With no parent given, only top-level rows of pv1 appear, so
// zdir's child and pv2's row are left out.
TEST_F(Drive, ListFoldersFirstThenNameIgnoringCase) {
  db->cd_add("pv1", "b.txt", "b.txt", false);
  db->cd_add("pv1", "A.txt", "A.txt", false);
  db->cd_add("pv1", "zdir", "zdir", true);
  db->cd_add("pv1", "zdir/in.txt", "in.txt", false, "k-in");
  db->cd_add("pv2", "other.txt", "other.txt", false, "k-other");
  EXPECT_EQ(paths(db->cd_list("pv1")), (std::vector<std::string>{"zdir", "A.txt", "b.txt"}));
  EXPECT_EQ(paths(db->cd_list("pv1", "zdir")), std::vector<std::string>{"zdir/in.txt"});
  // Rows added without a key add nothing to the set, so only "k-in" remains.
  EXPECT_EQ(db->cd_keys("pv1"), std::set<std::string>{"k-in"});
}

TEST_F(Drive, MkdirsCreatesEachMissingFolder) {
  db->cd_add("pv1", "a", "a", true, "", 0, 5);
  std::int64_t before = db->cd_get("pv1", "a")->updated_at;
  clock += 50;
  // The double and trailing slashes yield empty segments, which are skipped, giving a, a/b and
  // a/b/c; only the two missing folders are created, each with mtime taken from the clock.
  db->cd_mkdirs("pv1", "a//b/c/");
  EXPECT_EQ(all_paths(*db, "pv1"), (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  EXPECT_EQ(db->cd_get("pv1", "a")->updated_at, before);  // an existing folder is untouched
  auto c = db->cd_get("pv1", "a/b/c");
  EXPECT_TRUE(c->is_dir);
  EXPECT_EQ(c->name, "c");
  EXPECT_EQ(c->parent, "a/b");
  EXPECT_EQ(c->mtime, clock);
  // Neither the empty path nor the slashes-only path has a segment, so the count stays at 3.
  db->cd_mkdirs("pv1", "");
  db->cd_mkdirs("pv1", "///");
  EXPECT_EQ(all_paths(*db, "pv1").size(), 3u);
}

// Each case puts a file where mkdirs needs a folder. In the first case "a" is the first segment,
// so nothing new is made. In the second, x and x/a are created before x/a/b turns out to be a
// file, and they remain. The message names the blocking path.
TEST_F(Drive, MkdirsStopsAtAFileAndKeepsWhatItMade) {
  struct Case {
    std::string file, mk, msg;
    std::vector<std::string> after;
  } cases[] = {
      {"a", "a//b/", "路径中已存在同名文件：a", {"a"}},
      {"x/a/b", "x/a/b/c", "路径中已存在同名文件：x/a/b", {"x", "x/a", "x/a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mk);
    // Clear the table so each case starts with only its own file.
    db->x("DELETE FROM clouddrive");
    db->cd_add("pv1", c.file, "f", false, "kf");
    try {
      db->cd_mkdirs("pv1", c.mk);
      ADD_FAILURE() << "no failure";
    } catch (const AgentError& e) {
      EXPECT_EQ(std::string(e.what()), c.msg);
    }
    EXPECT_EQ(all_paths(*db, "pv1"), c.after);
  }
}

// Ten pv1 objects of size 7, each in its own folder, are seeded into pv1's drive root by file
// name. Clashes compare without case and get " (n)" before the extension, n counting the clash, so
// the third report becomes "Report (3).PDF". A leading dot is dropped ("env"), and the tab and "?"
// are removed from the tenth name.
TEST_F(Drive, SeedNamesArchivedObjectsAtTheTop) {
  struct Obj {
    std::string rel, key;
  } objs[] = {
      {"1/report.pdf", "k1"}, {"2/report.pdf", "k2"}, {"3/Report.PDF", "k3"},
      {"4/A.txt", "k4"},      {"5/a.txt", "k5"},      {"6/.env", "k6"},
      {"7/.env", "k7"},       {"8/readme", "k8"},     {"9/readme", "k9"},
      {"10/tab\tname?.txt", "k10"},
  };
  for (const auto& o : objs) {
    // Index each object as a scanned file of size 7, then record it as held by pv1 under its key.
    db->put({entry(o.rel, 7)});
    db->cloud(at(o.rel), "pv1", o.key);
  }
  // Neither a pv2 object nor a pv1 folder with a key may turn up in pv1's tree; the exact map
  // below would show either one.
  db->cloud(at("other/x.txt"), "pv2", "kx");
  db->put({Json{{"path", at("folder")}, {"is_dir", true}}});
  db->cloud(at("folder"), "pv1", "kfolder");

  db->cd_seed({"pv1"});
  std::map<std::string, std::string> by_key;
  // Every seeded row sits at the top level, so path equals name; size comes from the index and
  // pending is false.
  for (const auto& r : db->cd_list("pv1")) {
    by_key[r.object_key] = r.name;
    EXPECT_EQ(r.path, r.name);
    EXPECT_EQ(r.size, 7);
    EXPECT_FALSE(r.pending);
  }
  EXPECT_EQ(by_key, (std::map<std::string, std::string>{
                        {"k1", "report.pdf"}, {"k2", "report (2).pdf"}, {"k3", "Report (3).PDF"},
                        {"k4", "A.txt"},      {"k5", "a (2).txt"},      {"k6", "env"},
                        {"k7", "env (2)"},    {"k8", "readme"},         {"k9", "readme (2)"},
                        {"k10", "tabname.txt"}}));
  EXPECT_TRUE(db->cd_list("pv2").empty());  // not asked for

  // A second seed, or one with no providers, must leave every row and id as it was, because keys
  // already in the tree are skipped.
  auto before = db->q("SELECT * FROM clouddrive ORDER BY id");
  db->cd_seed({"pv1"});
  db->cd_seed({});
  EXPECT_EQ(db->q("SELECT * FROM clouddrive ORDER BY id"), before);
}

// A key already present anywhere in pv1's tree (here under "deep") is not seeded again, and
// "notes.txt" clashes with the uploaded "NOTES.TXT" ignoring case, so it becomes "notes (2).txt".
TEST_F(Drive, SeedSkipsKeysAnywhereInTheTreeAndTakenNames) {
  db->cd_add("pv1", "deep", "deep", true);
  db->cd_add("pv1", "deep/known.pdf", "known.pdf", false, "k-known");
  db->cd_add("pv1", "NOTES.TXT", "NOTES.TXT", false, "k-upload");
  db->cloud(at("a/known.pdf"), "pv1", "k-known");
  db->cloud(at("a/notes.txt"), "pv1", "k-notes", "", 0, false);  // "both" counts too
  db->cloud(at("b/x.pdf"), "pv2", "k-x");
  db->cd_seed({"pv1", "pv2"});
  // Folders come first, then names ignoring case: "notes (2).txt" sorts before "NOTES.TXT" because
  // a space sorts before a dot.
  EXPECT_EQ(paths(db->cd_list("pv1")),
            (std::vector<std::string>{"deep", "notes (2).txt", "NOTES.TXT"}));
  EXPECT_EQ(paths(db->cd_list("pv2")), std::vector<std::string>{"x.pdf"});
}

TEST_F(Drive, DeletesByKeyByProviderAndStalePending) {
  db->cd_add("pv1", "a", "a", false, "k");
  db->cd_add("pv2", "b", "b", false, "k");
  db->cd_add("pv1", "c", "c", false, "");
  db->cd_add("pv1", "d", "d", true);
  db->cd_del_key("");  // the empty key names nothing
  EXPECT_EQ(all_paths(*db, "pv1").size(), 3u);
  // Both rows holding "k" go, pv1's and pv2's; the keyless file and the folder stay.
  db->cd_del_key("k");
  EXPECT_EQ(all_paths(*db, "pv1"), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(all_paths(*db, "pv2").empty());
  db->cd_del_provider("pv1");
  EXPECT_TRUE(all_paths(*db, "pv1").empty());

  // "old" is written at t0 and "edge" at t0+1. At t0+1+86400, old is 86401 seconds old and is
  // removed, while edge is exactly 86400 and kept, so only ages above the limit are deleted.
  // "done" is not pending and stays.
  std::int64_t t0 = clock;
  db->cd_add("pv1", "old", "old", false, "k1", 0, 0, true);
  clock = t0 + 1;
  db->cd_add("pv1", "edge", "edge", false, "k2", 0, 0, true);
  db->cd_add("pv1", "done", "done", false, "k3", 0, 0, false);
  clock = t0 + 1 + 86400;
  db->cd_cleanup_pending(86400);
  EXPECT_EQ(all_paths(*db, "pv1"), (std::vector<std::string>{"done", "edge"}));
  // One second later edge is 86401 seconds old, and the default call removes it, so the default
  // limit is at most 86400.
  clock += 1;
  db->cd_cleanup_pending();
  EXPECT_EQ(all_paths(*db, "pv1"), std::vector<std::string>{"done"});
}

}  // namespace
}  // namespace mw::test
