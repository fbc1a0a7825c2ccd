// Migrating back: by log, by a log only the service knows, by provider, by paths, all;
// manifests read from the buckets, including damaged and hostile ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "ops/disk.h"
#include "ops/ops.h"
#include "ops_fixture.h"
#include "s3/s3.h"
#include "util/fileio.h"
#include "util/fspath.h"
#include "util/home.h"

namespace fs = std::filesystem;

namespace mw::test {
namespace {

class Restore : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    peer = std::make_unique<S3Peer>();
    prov("pa", "A", peer.get(), "testbucket");
    prov("pb", "B", peer.get(), "other-bucket");
  }
  S3 bucket(const std::string& name) {
    return S3(Json{{"endpoint", peer->endpoint()}, {"bucket", name}, {"access_key", peer->key()},
                   {"secret_key", peer->secret()}});
  }
  Json out(const Json& opts) {
    Job job("j", "archive");
    ops::Host h = host();
    return ops::archive(h, job, opts);
  }
  Json back(const Json& opts, JobRecord* rec = nullptr) {
    Job job("r", "restore");
    ops::Host h = host();
    Json res = ops::restore(h, job, opts);
    if (rec) *rec = job.get();
    return res;
  }
  std::string back_fails(const Json& opts) {
    Job job("r", "restore");
    ops::Host h = host();
    return failure([&] { ops::restore(h, job, opts); });
  }
  bool in_bucket(const std::string& name, const std::string& key) {
    try {
      bucket(name).head(key);
      return true;
    } catch (const S3Error&) {
      return false;
    }
  }
  std::unique_ptr<S3Peer> peer;
};

TEST_F(Restore, ByLogBringsBackOnlyThatLogWithBytesAndTimes) {
  serve();
  std::string a = file("one/a.txt", "alpha");
  std::string b = file("one/b 中.txt", "bravo!");
  std::string c = file("two/c.txt", "charlie");
  index_tree();
  // Old modification times, so a restored file that kept "now" would show.
  ops::disk::set_times(a, 1500000000);
  ops::disk::set_times(b, 1500000100);
  index_tree();
  Json first = out({{"paths", {root() + "/one"}}});
  Json second = out({{"paths", {root() + "/two"}}});
  ASSERT_EQ(first["manifests"].size(), 2u);  // a on A, b on B
  std::string kb = db->file(b)->object_key;
  db->cd_add("pb", "b 中.txt", "b 中.txt", false, kb, 6, 0);

  JobRecord rec;
  Json res = back({{"log_id", first["log_id"]}}, &rec);
  EXPECT_EQ(res["files"], 2);
  EXPECT_EQ(res["errors"], Json::array());
  EXPECT_EQ(res["log_id"].get<std::string>().substr(0, 2), "lr");
  EXPECT_EQ(rec.message, "已迁回 2 / 2");
  EXPECT_EQ(read_file(a), "alpha");
  EXPECT_EQ(read_file(b), "bravo!");
  EXPECT_EQ(ops::disk::stat(a).mtime, 1500000000);
  EXPECT_EQ(ops::disk::stat(b).mtime, 1500000100);
  EXPECT_FALSE(fs::exists(c));  // the other log's file stays in the cloud
  EXPECT_TRUE(db->file(c)->archived);
  for (const std::string& p : {a, b}) {
    auto r = db->file(p);
    EXPECT_FALSE(r->archived);
    EXPECT_EQ(r->provider_id, "");
    EXPECT_EQ(r->object_key, "");
  }
  EXPECT_FALSE(in_bucket("other-bucket", kb));
  EXPECT_FALSE(db->cd_get("pb", "b 中.txt"));

  auto log = db->getlog(res["log_id"]);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->op, "restore");
  EXPECT_EQ(log->count, 2);
  Json want{{"log_id", first["log_id"]}, {"files", 2}, {"keep_cloud", false}, {"restored_from", ""}};
  EXPECT_EQ(log->detail->dump(), want.dump());
  // The service saw each file come back (archived 0) and then lose its cloud copy.
  Json cloud = svc->state()["cloud"];
  ASSERT_GE(cloud.size(), 7u);
  EXPECT_EQ(cloud[3]["path"], a);
  EXPECT_EQ(cloud[3]["archived"], 0);
  EXPECT_EQ(cloud[3]["provider_id"], "pa");
  EXPECT_EQ(cloud[4]["provider_id"], "");
  EXPECT_EQ(svc->state()["logs"].size(), 3u);
}

TEST_F(Restore, LogKnownOnlyToTheServiceAndLogsWithoutManifests) {
  serve();
  std::string a = file("a.txt", "a");
  std::string b = file("b.txt", "b");
  index_tree();
  Json l1 = out({{"paths", {a}}});
  Json l2 = out({{"paths", {b}}, {"provider_id", "pb"}});
  db->x("DELETE FROM logs WHERE id = ?", {l1["log_id"]});
  // Found among the service's last 200 logs.
  Json res = back({{"log_id", l1["log_id"]}, {"keep_cloud", true}});
  EXPECT_EQ(res["files"], 1);
  EXPECT_EQ(read_file(a), "a");
  EXPECT_FALSE(fs::exists(b));
  // keep_cloud: local with a cloud copy, object still there.
  auto r = db->file(a);
  EXPECT_FALSE(r->archived);
  EXPECT_EQ(r->provider_id, "pa");
  EXPECT_TRUE(in_bucket("testbucket", r->object_key));

  // Ids that neither the index nor the service holds; logged out, the service is not asked.
  for (const char* id : {"lg/../x", "lg%2F00", "nope"})
    EXPECT_EQ(back_fails({{"log_id", id}}), "找不到迁出日志") << id;
  api = std::make_shared<remote::Api>(svc->url());
  EXPECT_EQ(back_fails({{"log_id", l1["log_id"]}}), "找不到迁出日志");

  // A log without manifest entries brings back everything archived.
  db->log("lgempty", "", "archive", 0, Json{{"manifests", Json::object()}, {"manifest", ""}});
  res = back({{"log_id", "lgempty"}});
  EXPECT_EQ(res["files"], 1);
  EXPECT_EQ(read_file(b), "b");
  EXPECT_EQ(back_fails({{"log_id", "lgempty"}}), "没有可迁回的文件");
  (void)l2;
}

TEST_F(Restore, ByProviderPathsAndAllWithOverwriteAndMissingProviders) {
  std::string a = file("d/a.txt", "aaaa");
  std::string b = file("d/b.txt", "bbbb");
  std::string c = file("e/c.txt", "cccc");
  index_tree();
  out({{"paths", {a, c}}, {"provider_id", "pa"}});
  out({{"paths", {b}}, {"provider_id", "pb"}});

  EXPECT_EQ(back_fails(Json::object()), "请选择迁出日志、云存储或具体文件");
  EXPECT_EQ(back_fails({{"all", false}, {"paths", Json::array()}}), "请选择迁出日志、云存储或具体文件");

  // By provider: only B's file. Not logged in: the service records fail per file.
  Json res = back({{"provider_id", "pb"}, {"keep_cloud", 1}});
  EXPECT_EQ(res["files"], 1);
  EXPECT_EQ(read_file(b), "bbbb");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(res["errors"][0], "b.txt: 服务器记录失败 尚未连接服务器");

  // By paths (a folder): its archived files only. A local file of the recorded size and
  // time is taken for the one in the bucket (overwrite off) and its cloud copy goes.
  write_file(a, "AAAA");
  ops::disk::set_times(a, db->file(a)->mtime);
  db->cloud(a, "pa", db->file(a)->object_key, "", 0, true);
  res = back({{"paths", {root() + "/d"}}});
  EXPECT_EQ(res["files"], 1);
  EXPECT_EQ(read_file(a), "AAAA");
  EXPECT_EQ(db->file(a)->object_key, "");
  EXPECT_FALSE(fs::exists(c));

  // overwrite on: the bucket's bytes replace the local file of the same size.
  write_file(c, "CCCC");
  res = back({{"all", true}, {"overwrite", true}, {"keep_cloud", true}});
  EXPECT_EQ(res["files"], 1);
  EXPECT_EQ(read_file(c), "cccc");

  // An entry whose provider is gone fails alone; the rest come back.
  out({{"paths", {a, b, c}}, {"move", true}, {"provider_id", "pa"}});
  db->cloud(b, "pb", db->file(b)->object_key, "", 0, true);
  EXPECT_FALSE(fs::exists(b));
  db->savep(Json{{"id", "pa"}, {"enabled", 0}});
  res = back({{"all", 1}});
  EXPECT_EQ(res["files"], 1);
  EXPECT_EQ(read_file(b), "bbbb");
  std::vector<std::string> errs = res["errors"];
  std::sort(errs.begin(), errs.end());
  // b's two service records (back home, then no cloud copy) fail without a server.
  EXPECT_EQ(errs, (std::vector<std::string>{"a.txt: 云存储密钥缺失", "b.txt: 服务器记录失败 尚未连接服务器",
                                            "b.txt: 服务器记录失败 尚未连接服务器", "c.txt: 云存储密钥缺失"}));
  EXPECT_TRUE(db->file(a)->archived);
  db->delp("pb");
  EXPECT_EQ(back_fails({{"paths", {a}}}), "没有文件成功迁回：a.txt: 云存储密钥缺失");
  auto logs = db->logs();
  EXPECT_EQ(logs.front().count, 0);  // the failed run still leaves its row
}

TEST_F(Restore, OverwriteOffNeverTradesTheCloudCopyForADifferentLocalFile) {
  const std::int64_t recorded = 1600000000;
  enum class What { File, Folder, Link };
  struct Case {
    std::string name;
    What what;  // what stands at the path meanwhile
    std::string content;
    std::int64_t mtime;
    bool taken;  // counted as back, cloud copy gone
  };
  const Case cases[] = {
      {"match.txt", What::File, "abcd", recorded, true},
      {"same-size.txt", What::File, "WXYZ", recorded + 1, false},
      {"other-size.txt", What::File, "abcde", recorded, false},
      {"folder.txt", What::Folder, "", 0, false},
      {"link.txt", What::Link, "", 0, false},
  };
  for (const Case& c : cases) {
    std::string p = file("o/" + c.name, "abcd");
    ops::disk::set_times(p, recorded);
  }
  index_tree();
  out({{"paths", {root() + "/o"}}, {"provider_id", "pa"}});
  // A folder row with cloud fields is no file to bring back.
  db->cloud(root() + "/o", "pa", "_marrowick/objects/folder-key", "", 0, true);
  std::map<std::string, std::string> keys;
  for (const Case& c : cases) {
    std::string p = root() + "/o/" + c.name;
    keys[c.name] = db->file(p)->object_key;
    ASSERT_FALSE(fs::exists(fs::symlink_status(p)));
    if (c.what == What::File) {
      write_file(p, c.content);
      ops::disk::set_times(p, c.mtime);
    } else if (c.what == What::Folder) {
      fs::create_directory(p);
    } else {
      fs::create_symlink(file("elsewhere", "abcd"), p);
    }
  }

  JobRecord rec;
  Json res = back({{"paths", {root() + "/o"}}}, &rec);
  EXPECT_EQ(rec.total, 5);
  EXPECT_EQ(res["files"], 1);
  std::vector<std::string> errs = res["errors"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = root() + "/o/" + c.name;
    std::string refused = c.name + ": 本机已有不同的同名文件，云端副本已保留";
    EXPECT_EQ(std::count(errs.begin(), errs.end(), refused), c.taken ? 0 : 1);
    EXPECT_EQ(in_bucket("testbucket", keys[c.name]), !c.taken);
    auto row = db->file(p);
    EXPECT_EQ(row->archived, !c.taken);
    EXPECT_EQ(row->object_key, c.taken ? "" : keys[c.name]);
  }
  EXPECT_EQ(read_file(root() + "/o/same-size.txt"), "WXYZ");
  EXPECT_EQ(read_file(root() + "/o/other-size.txt"), "abcde");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root() + "/o/folder.txt")));
  EXPECT_TRUE(fs::is_symlink(root() + "/o/link.txt"));

  // Asked to overwrite, the bucket's bytes replace the different file.
  res = back({{"paths", {root() + "/o/same-size.txt"}}, {"overwrite", true}});
  EXPECT_EQ(res["files"], 1);
  EXPECT_EQ(read_file(root() + "/o/same-size.txt"), "abcd");
  EXPECT_EQ(ops::disk::stat(root() + "/o/same-size.txt").mtime, recorded);
}

TEST_F(Restore, TheCloudCopyIsDeletedOnlyOnceTheFileIsOnTheDisk) {
  serve();
  std::string a = file("s/a.txt", "alpha");
  std::string b = file("s/b.txt", "bravo");
  index_tree();
  out({{"paths", {root() + "/s"}}, {"provider_id", "pa"}});
  const std::string ka = db->file(a)->object_key, kb = db->file(b)->object_key;

  // The sync of a.txt fails (the file is gone by then); b.txt's sync comes while its
  // object is still in the bucket.
  std::vector<std::string> synced;
  mw::detail::before_sync = [&](const fs::path& p) {
    synced.push_back(utf8(p));
    EXPECT_TRUE(in_bucket("testbucket", utf8(p) == a ? ka : kb));
    if (utf8(p) == a) fs::remove(p);
  };
  Json res = back({{"paths", {root() + "/s"}}});
  mw::detail::before_sync = nullptr;

  EXPECT_EQ(synced, (std::vector<std::string>{a, b}));
  EXPECT_EQ(res["files"], 2);
  ASSERT_EQ(res["errors"].size(), 1u) << res;
  const std::string kept = a + ": 已迁回但未能确认写入磁盘，云端副本已保留 ";
  EXPECT_EQ(res["errors"][0].get<std::string>().rfind(kept, 0), 0u) << res["errors"][0];
  EXPECT_TRUE(in_bucket("testbucket", ka));
  auto ra = db->file(a);
  EXPECT_EQ(ra->object_key, ka);  // still shows its cloud copy
  EXPECT_FALSE(in_bucket("testbucket", kb));
  EXPECT_EQ(db->file(b)->object_key, "");
  EXPECT_EQ(read_file(b), "bravo");
}

TEST_F(Restore, ManifestsFromTheBucketAreCheckedLineByLine) {
  std::string good = file("m/good.txt", "good");
  std::string gone = file("m/gone.txt", "gone");
  index_tree();
  Json l = out({{"paths", {root() + "/m"}}, {"provider_id", "pa"}});
  std::string kgood = db->file(good)->object_key, kgone = db->file(gone)->object_key;
  bucket("testbucket").del(kgone);  // the object vanished behind our back

  // A manifest rewritten by someone who can write to the bucket.
  std::string mkey = l["manifest"];
  std::string outside = (dir / "outside.txt").string();
  auto entry = [&](const std::string& p, const std::string& k) {
    return dump_line(Json{{"path", p}, {"key", k}, {"size", 4}, {"mtime", 1600000000}}) + "\n";
  };
  std::string body = "not json\n[1, 2]\n\n" + entry(good, kgood) + "{\"path\": \"\", \"key\": \"k\"}\n" +
                     entry(gone, kgone) + entry("relative/x.txt", kgood) +
                     entry(root() + "/m/../../outside.txt", kgood) + entry(root() + "//m/x.txt", kgood) +
                     entry(root() + "/m/ctl\x01.txt", kgood) + "{\"path\": \"" + outside + "\"";
  bucket("testbucket").put_bytes(mkey, body);

  JobRecord rec;
  Json res = back({{"log_id", l["log_id"]}, {"keep_cloud", true}}, &rec);
  EXPECT_EQ(res["files"], 1);
  EXPECT_EQ(read_file(good), "good");
  EXPECT_EQ(ops::disk::stat(good).mtime, 1600000000);
  std::vector<std::string> errs = res["errors"];
  ASSERT_EQ(errs.size(), 6u) << res;
  EXPECT_EQ(errs[0], "good.txt: 服务器记录失败 尚未连接服务器");
  EXPECT_EQ(errs[1], "gone.txt: 云端下载失败 (404)");
  for (int i = 2; i < 6; ++i) EXPECT_NE(errs[i].find(": 迁回路径无效，只接受本机的绝对路径"), std::string::npos) << errs[i];
  EXPECT_EQ(errs[5], "ctl?.txt: 迁回路径无效，只接受本机的绝对路径");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(root() + "/m/x.txt"));
  EXPECT_TRUE(db->file(gone)->archived);
  EXPECT_EQ(rec.total, 6);  // the empty and broken lines are no entries

  // Manifests that cannot be read end the job before any file is touched.
  db->log("lgbad", "pa", "archive", 1, Json{{"manifest", "_marrowick/logs/none.jsonl"}});
  EXPECT_NE(back_fails({{"log_id", "lgbad"}}).find("The specified key does not exist"), std::string::npos);
  db->log("lgpb", "", "archive", 1, Json{{"manifests", {{"gone", mkey}}}});
  EXPECT_EQ(back_fails({{"log_id", "lgpb"}}), "缺少日志所属云存储的密钥，无法读取云端日志");
}

}  // namespace
}  // namespace mw::test
