// Editing office documents that may live only in a bucket: working copies, edit states,
// new versions and the old ones they replace, against s3rver behind the verifying gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "ops/disk.h"
#include "ops/ops.h"
#include "ops_fixture.h"
#include "recorder.h"
#include "s3/s3.h"
#include "util/home.h"

namespace fs = std::filesystem;

namespace mw::test {
namespace {

// Group 1 is the stem before -v, fourteen digits, a dash and six hex digits; the tests compare
// that stem with the original key.
const std::regex kVersioned("(.*)-v[0-9]{14}-[0-9a-f]{6}\\.docx");

class Edit : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    peer = std::make_unique<S3Peer>();
    prov("pa", "Alpha", peer.get(), "testbucket");
  }
  ops::Host h() {
    return ops::Host{*db, rec, [this] { return api; }, [this] { return config; },
                     [this] { return roots; }};
  }
  std::string archive(const std::string& p, bool move = true) {
    Job job("j", "archive");
    ops::Host host = h();
    // This archive returns the log id, which a later restore needs.
    return ops::archive(host, job, {{"paths", {p}}, {"move", move}})["log_id"];
  }
  Json edit(const std::string& p) {
    ops::Host host = h();
    return ops::editfile(host, p);
  }
  Json save(const std::string& p) {
    ops::Host host = h();
    return ops::saveedit(host, p);
  }
  std::string save_fails(const std::string& p) {
    return failure([&] { save(p); });
  }
  // A direct HEAD against the peer with its own credentials, independent of provider rows, so it
  // still answers while a provider is disabled or routed through the proxy.
  bool in_bucket(const std::string& bucket, const std::string& key) {
    S3 s3(Json{{"endpoint", peer->endpoint()},
               {"bucket", bucket},
               {"access_key", peer->key()},
               {"secret_key", peer->secret()}});
    try {
      s3.head(key);
      return true;
    } catch (const S3Error&) {
      return false;
    }
  }
  std::string edit_dir() const { return (dir / "home" / "tmp" / "edit").string(); }
  // state is the path of the edit's state file, read with load_json; calling _edit_state also
  // sweeps old edits.
  std::string state_of(const std::string& p) {
    ops::Host host = h();
    return ops::_edit_state(host, p).state;
  }
  std::unique_ptr<S3Peer> peer;
  Recorder rec;
};

TEST_F(Edit, ACloudOnlyDocumentSavedTwiceKeepsOneVersionSuffixAndOneObject) {
  std::string p = file("docs/plan.docx", "version one");
  index_tree();
  std::string log_id = archive(p);
  std::string first_key = db->file(p)->object_key;
  ASSERT_FALSE(fs::exists(p));

  Json opened = edit(p);
  std::string work = opened["path"];
  // The working copy sits in the edit folder as twelve hex digits, a dash and the file's name.
  EXPECT_EQ(fs::path(work).parent_path().string(), edit_dir());
  EXPECT_TRUE(
      std::regex_match(fs::path(work).filename().string(), std::regex("[0-9a-f]{12}-plan\\.docx")));
  EXPECT_EQ(opened["orig"], p);
  EXPECT_EQ(opened["source"], "cloud");
  EXPECT_EQ(opened["name"], "plan.docx");
  EXPECT_EQ(opened["ext"], ".docx");
  EXPECT_EQ(opened["size"], 11);
  EXPECT_EQ(opened["opened"], true);
  EXPECT_EQ(rec.opened(), std::vector<std::string>{work});
  EXPECT_EQ(read_file(work), "version one");

  // Unchanged: nothing moves.
  Json same = save(p);
  // An unchanged working copy uploads nothing, keeps the key and writes no log.
  EXPECT_EQ(
      same,
      (Json{{"changed", false},
            {"uploaded", false},
            {"path", p},
            {"message", "未检测到修改。请在本机 Office / WPS 中保存文件后再点「完成并上传」。"}}));
  EXPECT_EQ(db->file(p)->object_key, first_key);
  EXPECT_TRUE(db->logs("", -1).size() == 1);  // the migration's only

  // 12 bytes, a change the save must detect.
  write_file(work, "version two!");
  Json one = save(p);
  std::string k1 = one["key"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(k1, m, kVersioned)) << k1;
  // For a first key of x.docx, k1 is x-v<digits>-<hex>.docx.
  EXPECT_EQ(m[1].str() + ".docx", first_key);
  EXPECT_EQ(one["changed"], true);
  EXPECT_EQ(one["uploaded"], true);
  EXPECT_EQ(one["provider_id"], "pa");
  EXPECT_EQ(one["provider_label"], "Alpha");
  EXPECT_EQ(one["old_key"], first_key);
  EXPECT_EQ(one["size"], 12);
  EXPECT_EQ(one["delete_error"], "");
  EXPECT_EQ(one["message"], "已上传新版本并更新云端记录");
  // The new version is uploaded before the old object is deleted.
  EXPECT_FALSE(in_bucket("testbucket", first_key));
  EXPECT_TRUE(in_bucket("testbucket", k1));
  FileRow r = *db->file(p);
  EXPECT_EQ(r.object_key, k1);
  EXPECT_TRUE(r.archived);
  EXPECT_EQ(r.size, 12);
  // A cloud-only document stays archived and off disk after saving.
  EXPECT_FALSE(fs::exists(p));

  std::optional<LogRow> log = db->getlog(one["log_id"]);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->op, "save");
  EXPECT_EQ(log->count, 1);
  Json d = *log->detail;
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The detail's keys are checked in order, so adding, dropping or reordering a field breaks this.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "provider_id", "old_provider_id", "old_key",
                                            "new_key", "size", "bytes", "source", "edited_at"}));
  EXPECT_EQ(d["new_key"], k1);
  EXPECT_EQ(d["source"], "cloud");

  write_file(work, "version three");
  Json two = save(p);
  std::string k2 = two["key"];
  ASSERT_TRUE(std::regex_match(k2, m, kVersioned)) << k2;
  EXPECT_EQ(m[1].str() + ".docx", first_key);  // the suffix replaced, not added
  EXPECT_FALSE(in_bucket("testbucket", k1));
  EXPECT_EQ(db->file(p)->object_key, k2);
  // The state file follows the row to the newest key and keeps the file archived.
  Json state = load_json(state_of(p));
  EXPECT_EQ(state["object_key"], k2);
  EXPECT_EQ(state["archived"], 1);
  EXPECT_TRUE(state.contains("saved_at"));
}

TEST_F(Edit, ALocalFileIsEditedInPlace) {
  std::string solo = file("solo.docx", "mine");
  std::string both = file("both.docx", "one text");
  index_tree();
  archive(both, /*move=*/false);
  std::string old_key = db->file(both)->object_key;

  // A local file is its own working copy.
  EXPECT_EQ(edit(solo)["path"], solo);
  write_file(solo, "mine, longer");
  Json r = save(solo);
  // Never archived: only size changes, and no key is set.
  EXPECT_EQ(r, (Json{{"changed", true},
                     {"uploaded", false},
                     {"path", solo},
                     {"size", 12},
                     {"size_h", "12 B"},
                     {"message", "本机文件已保存；该文件尚未迁出到云端。"}}));
  EXPECT_EQ(db->file(solo)->size, 12);
  EXPECT_EQ(db->file(solo)->object_key, "");

  // The disk copy is edited, but because a cloud copy exists the save uploads a new version and
  // the row stays unarchived.
  EXPECT_EQ(edit(both)["source"], "local");
  write_file(both, "shared, edited");
  Json s = save(both);
  EXPECT_EQ(s["uploaded"], true);
  EXPECT_FALSE(in_bucket("testbucket", old_key));
  FileRow row = *db->file(both);
  EXPECT_EQ(row.object_key, s["key"]);
  EXPECT_FALSE(row.archived);
}

TEST_F(Edit, AnUnusableOldProviderKeepsItsObjectAndTheVersionGoesElsewhere) {
  std::string p = file("memo.docx", "old text");
  index_tree();
  std::string log_id = archive(p);
  std::string old_key = db->file(p)->object_key;
  std::string work = edit(p)["path"];
  prov("pb", "Beta", peer.get(), "other-bucket");
  // pa is disabled after the edit was opened, so the save must go to pb's other-bucket.
  db->savep({{"id", "pa"}, {"enabled", false}});

  write_file(work, "new text");
  Json r = save(p);
  EXPECT_EQ(r["provider_id"], "pb");
  std::string k = r["key"];
  EXPECT_EQ(k.rfind("_marrowick/objects/", 0), 0u) << k;
  EXPECT_EQ(r["delete_error"], "原云存储密钥不可用，旧对象未删除");
  EXPECT_EQ(r["message"], "已上传新版本并更新云端记录；旧对象删除失败");
  // The old object stays because pa's keys are unusable, and the reason is written to the log
  // detail too.
  EXPECT_TRUE(in_bucket("testbucket", old_key));
  EXPECT_TRUE(in_bucket("other-bucket", k));
  EXPECT_EQ((*db->getlog(r["log_id"])->detail)["old_delete_error"], r["delete_error"]);

  // Migrating back by the original log brings back the row's object as it is now,
  // not the older bytes its manifest still names.
  db->savep({{"id", "pa"}, {"enabled", true}});
  Job job("r", "restore");
  ops::Host host = h();
  ops::restore(host, job, {{"log_id", log_id}});
  EXPECT_EQ(read_file(p), "new text");
  EXPECT_FALSE(in_bucket("other-bucket", k));
  EXPECT_TRUE(in_bucket("testbucket", old_key));
}

TEST_F(Edit, RefusalsChangeNothing) {
  std::string p = file("a.docx", "cloud");
  std::string d = file("old.doc", "x");
  index_tree();
  archive(p);
  std::string key = db->file(p)->object_key;

  // An edit of an unsupported format is refused with the same message as preview.
  EXPECT_EQ(failure([&] { edit(d); }), ".doc 暂不支持内置预览，请用本机 Office 或 WPS 打开");
  EXPECT_EQ(failure([&] { edit(root() + "/nowhere.docx"); }), "本地与云端都没有该文件");
  // No edit was opened, so there is nothing to save.
  EXPECT_EQ(save_fails(p), ops::kNoEdit);

  std::string work = edit(p)["path"];
  std::string state = state_of(p);
  // A state that points the save at some other file names no edit of this one.
  Json bent = load_json(state);
  // The state is bent toward another file; the save must refuse rather than upload it.
  bent["work"] = file("elsewhere.docx", "secret");
  save_json(state, bent);
  EXPECT_EQ(save_fails(p), ops::kNoEdit);

  // Reopening yields the same working path, so work still names the copy.
  edit(p);
  write_file(work, "");
  // An empty working copy is refused instead of uploaded.
  EXPECT_EQ(save_fails(p), "文件内容为空，已取消上传");
  fs::remove(work);
  EXPECT_EQ(save_fails(p), "编辑临时文件已不存在，请重新打开");

  // The bucket refuses the upload: the old version and the row stay.
  edit(p);
  write_file(work, "changed");
  FaultProxy proxy(peer->port());
  db->savep({{"id", "pa"}, {"endpoint", proxy.endpoint()}});
  // Every PUT into testbucket fails with 500.
  proxy.control("rule", {{"method", "PUT"}, {"match", "/testbucket/"}, {"status", 500}});
  EXPECT_NE(save_fails(p), "(no failure)");
  EXPECT_EQ(db->file(p)->object_key, key);
  EXPECT_TRUE(in_bucket("testbucket", key));
  // The stored hash still differs from the working copy's, so a retry still sees the change.
  EXPECT_NE(load_json(state)["sha1"], ops::_sha(work));  // still sees the change
  EXPECT_EQ(db->logs("", -1).size(), 1u);
}

TEST_F(Edit, AStaleCopyOnDiskKeepsACloudEditArchived) {
  std::string p = file("s.docx", "first");
  index_tree();
  archive(p);
  std::string work = edit(p)["path"];
  // The disk bytes differ from the edit, so saving keeps the row archived.
  write_file(p, "some other bytes");  // appeared on disk meanwhile
  write_file(work, "the edit");
  save(p);
  EXPECT_TRUE(db->file(p)->archived);
  // The same bytes on disk as the version just uploaded: a true "both".
  write_file(p, "the edit, again");
  write_file(work, "the edit, again");
  save(p);
  EXPECT_FALSE(db->file(p)->archived);
}

TEST_F(Edit, OldEditsGoOnlyWhenTheirWorkingCopyHoldsNoUnsavedWork) {
  std::string p = file("keep.docx", "cloud v1");
  std::string q = file("drop.docx", "cloud v1");
  index_tree();
  archive(p);
  archive(q);
  std::string wp = edit(p)["path"], wq = edit(q)["path"];
  std::string sp = state_of(p), sq = state_of(q);
  write_file(wp, "two days of work");
  std::string orphan = edit_dir() + "/000000000000-x.docx";
  write_file(orphan, "o");
  // Two days and a minute old, just past the sweep limit.
  std::int64_t old = now() - 172800 - 60;
  // Ages both working copies, both state files and an orphan copy that has no state.
  for (const std::string& f : {wp, wq, sp, sq, orphan}) ops::disk::set_times(f, old);

  state_of(p);  // sweeps
  // p's copy holds unsaved work and stays with its state; q's unchanged copy, its state and the
  // orphan are removed.
  EXPECT_TRUE(fs::exists(wp));
  EXPECT_TRUE(fs::exists(sp));
  EXPECT_FALSE(fs::exists(wq));
  EXPECT_FALSE(fs::exists(sq));
  EXPECT_FALSE(fs::exists(orphan));

  // Opening the kept edit again shows the changed copy instead of downloading over it.
  EXPECT_EQ(edit(p)["path"], wp);
  EXPECT_EQ(read_file(wp), "two days of work");
  EXPECT_EQ(save(p)["uploaded"], true);
  // q's edit was swept, so saving it names no edit.
  EXPECT_EQ(save_fails(q), ops::kNoEdit);
}

// Each case checks the stem kept from the old key and the extension added after the new suffix.
TEST_F(Edit, VersionKeys) {
  ops::Host host = h();
  std::string p = root() + "/Doc.DOCX";
  struct Case {
    std::string old_key, stem, ext;
  } cases[] = {
      {"_marrowick/objects/202601/abc-Doc.docx", "_marrowick/objects/202601/abc-Doc", ".docx"},
      {"k/abc-v20260101120000-0a1b2c-v20260102120000-ffffff.docx", "k/abc", ".docx"},
      {"k/abc-v2026010112000-0a1b2c.docx", "k/abc-v2026010112000-0a1b2c", ".docx"},
      {"k.d/noext", "k.d/noext", ".docx"},
      {"k/.hidden", "k/.hidden", ".docx"},
  };
  for (const Case& c : cases) {
    std::string k = ops::_vkey(host, p, c.old_key);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(k, m, std::regex("(.*)-v[0-9]{14}-[0-9a-f]{6}(\\..*)"))) << k;
    EXPECT_EQ(m[1], c.stem) << c.old_key;
    EXPECT_EQ(m[2], c.ext) << c.old_key;
  }
  // With no old key the new key goes under _marrowick/objects/, twenty hex digits, the path's stem
  // and its extension as written, .DOCX.
  std::string fresh = ops::_vkey(host, p, "");
  EXPECT_EQ(fresh.rfind("_marrowick/objects/", 0), 0u);
  EXPECT_TRUE(
      std::regex_match(fresh, std::regex(".*/[0-9a-f]{20}-Doc-v[0-9]{14}-[0-9a-f]{6}\\.DOCX")))
      << fresh;
}

}  // namespace
}  // namespace mw::test
