// Migrating out against s3rver behind the SigV4 gate and the fake service.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "ops/ops.h"
#include "ops_fixture.h"
#include "s3/s3.h"
#include "util/files.h"
#include "util/home.h"

namespace fs = std::filesystem;

namespace mw::test {
namespace {

class Archive : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    peer = std::make_unique<S3Peer>();
  }
  S3 bucket(const std::string& name) {
    return S3(Json{{"endpoint", peer->endpoint()}, {"bucket", name}, {"access_key", peer->key()},
                   {"secret_key", peer->secret()}});
  }
  Json run(const Json& opts, JobRecord* rec = nullptr) {
    Job job("j", "archive");
    ops::Host h = host();
    Json out = ops::archive(h, job, opts);
    if (rec) *rec = job.get();
    return out;
  }
  std::string run_fails(const Json& opts, JobRecord* rec = nullptr) {
    Job job("j", "archive");
    ops::Host h = host();
    std::string err = failure([&] { ops::archive(h, job, opts); });
    if (rec) *rec = job.get();
    return err;
  }
  std::unique_ptr<S3Peer> peer;
};

TEST_F(Archive, SpreadsFilesWritesManifestsLogAndCloudStates) {
  serve();
  prov("pa", "A", peer.get(), "testbucket");
  prov("pb", "B", peer.get(), "other-bucket");
  // Folder expansion takes the indexed files in path order: 1.bin (100 bytes) goes to A
  // (both empty, A first by label), then B stays the lighter one for the rest.
  std::string f1 = file("d/1.bin", std::string(100, 'a'));
  std::string f2 = file("d/2.bin", std::string(10, 'b'));
  std::string f3 = file("d/sub/3 报告.txt", "三三三三");
  std::string f4 = file("d/4.bin", std::string(10, 'd'));
  std::string other = file("dd/x.bin", "not below d");
  index_tree();
  std::int64_t mtime3 = db->file(f3)->mtime;

  JobRecord rec;
  Json res = run({{"paths", {root() + "/d/"}}}, &rec);

  std::string log_id = res["log_id"];
  ASSERT_EQ(log_id.size(), 18u);
  EXPECT_EQ(log_id.substr(0, 2), "lg");
  std::string mkey = "_marrowick/logs/" + log_id + ".jsonl";
  Json want_res{{"log_id", log_id}, {"files", 4}, {"bytes", 132}, {"errors", Json::array()},
                {"manifest", mkey}, {"manifests", {{"pa", mkey}, {"pb", mkey}}}};
  EXPECT_EQ(res, want_res);
  EXPECT_EQ(rec.total, 4);
  EXPECT_EQ(rec.progress, 4);
  EXPECT_EQ(rec.message, "已迁出 4 / 4");

  // Rows archived with their provider and a 6-day link; local copies gone.
  std::map<std::string, std::string> where;
  for (const std::string& p : {f1, f2, f3, f4}) {
    auto r = db->file(p);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->archived);
    EXPECT_EQ(r->object_key, ops::key(p));
    EXPECT_NEAR(r->link_exp, now() + ops::LINK_TTL, 5);
    EXPECT_NE(r->link.find("X-Amz-Expires=518400"), std::string::npos);
    EXPECT_FALSE(fs::exists(p)) << p;
    where[p] = r->provider_id;
  }
  EXPECT_EQ(where[f1], "pa");
  EXPECT_EQ(where[f2], "pb");
  EXPECT_EQ(where[f4], "pb");
  EXPECT_EQ(where[f3], "pb");
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(db->file(other)->archived);

  // The bytes in the buckets and the manifests, one per bucket, in upload order.
  EXPECT_EQ(bucket("testbucket").get_bytes(ops::key(f1)), std::string(100, 'a'));
  EXPECT_EQ(bucket("other-bucket").get_bytes(ops::key(f3)), "三三三三");
  auto line = [&](const std::string& p, const std::string& pid, std::int64_t size) {
    return "{\"path\": \"" + p + "\", \"key\": \"" + ops::key(p) + "\", \"provider_id\": \"" + pid +
           "\", \"size\": " + std::to_string(size) + ", \"mtime\": " +
           std::to_string(db->file(p)->mtime) + "}\n";
  };
  EXPECT_EQ(bucket("testbucket").get_bytes(mkey), line(f1, "pa", 100));
  EXPECT_EQ(bucket("other-bucket").get_bytes(mkey),
            line(f2, "pb", 10) + line(f4, "pb", 10) + line(f3, "pb", 12));
  EXPECT_GT(mtime3, 0);
  EXPECT_EQ(bucket("testbucket").head(mkey).empty(), false);

  // The log row, its detail in member order, and the same log at the service.
  auto log = db->getlog(log_id);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->op, "archive");
  EXPECT_EQ(log->provider_id, "");
  EXPECT_EQ(log->count, 4);
  Json want_detail{{"manifests", {{"pa", mkey}, {"pb", mkey}}}, {"manifest", mkey}, {"files", 4},
                   {"bytes", 132}, {"moved", true}, {"providers", {"pa", "pb"}}};
  EXPECT_EQ(log->detail->dump(), want_detail.dump());
  Json st = svc->state();
  ASSERT_EQ(st["logs"].size(), 1u);
  EXPECT_EQ(st["logs"][0]["id"], log_id);
  EXPECT_EQ(st["logs"][0]["detail"].dump(), want_detail.dump());
  ASSERT_EQ(st["cloud"].size(), 4u);
  EXPECT_EQ(st["cloud"][0]["path"], f1);
  EXPECT_EQ(st["cloud"][0]["archived"], 1);
  EXPECT_EQ(st["cloud"][0]["provider_id"], "pa");
  EXPECT_EQ(st["cloud"][0]["device_id"], "pc0123456789abcdef");

  // Everything is archived now: a second run finds nothing to do.
  EXPECT_EQ(run_fails({{"paths", {root() + "/d"}}}), "所选范围内没有可迁出的文件");
  EXPECT_EQ(run_fails({{"paths", Json::array()}}), "请选择要迁出的文件或目录");
}

TEST_F(Archive, KeepsFilesWithoutMoveAndReusesTheOldKey) {
  serve();
  prov("pa", "A", peer.get(), "testbucket");
  prov("pb", "B", peer.get(), "other-bucket");
  std::string f = file("keep.txt", "stay");
  // Not indexed yet: the run indexes it first.
  Json res = run({{"paths", {f}}, {"move", false}, {"provider_id", "pb"}});
  EXPECT_EQ(res["files"], 1);
  EXPECT_TRUE(fs::exists(f));
  auto r = db->file(f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->archived);
  EXPECT_EQ(r->provider_id, "pb");
  EXPECT_EQ(r->size, 4);
  EXPECT_EQ(db->getlog(res["log_id"])->detail->at("moved"), false);
  EXPECT_EQ(db->getlog(res["log_id"])->provider_id, "pb");

  // Brought back earlier with its cloud copy kept (on A, under an older key): it goes
  // back to A under that key although the options name B.
  db->cloud(f, "pa", "_marrowick/objects/old/k-keep.txt", "", 0, false);
  write_file(f, "newer bytes");
  res = run({{"paths", {f}}, {"provider_id", "pb"}});
  r = db->file(f);
  EXPECT_EQ(r->provider_id, "pa");
  EXPECT_EQ(r->object_key, "_marrowick/objects/old/k-keep.txt");
  EXPECT_EQ(r->size, 11);  // the row follows the bytes that went up
  EXPECT_EQ(bucket("testbucket").get_bytes(r->object_key), "newer bytes");
  EXPECT_FALSE(fs::exists(f));

  // Named in a stitch, the choice is the stitch's even if the row names a provider.
  std::string g = file("g.txt", "g");
  db->put({Json{{"path", g}, {"size", 1}}});
  db->cloud(g, "pa", "_marrowick/objects/old/g", "", 0, false);
  db->stitch(Json{{"id", "s"}, {"providers", {"pb"}}});
  run({{"paths", {g}}, {"stitch_id", "s"}});
  EXPECT_EQ(db->file(g)->provider_id, "pb");
  EXPECT_EQ(db->file(g)->object_key, ops::key(g));
}

TEST_F(Archive, FailuresAreCountedAndNothingIsLost) {
  prov("pa", "A", peer.get(), "testbucket");
  // Not logged in and no server: every file also reports a failed service record.
  std::vector<std::string> gone;
  std::vector<Json> rows;
  for (int i = 0; i < 33; ++i) {
    std::string p = root() + "/gone/" + std::to_string(100 + i) + ".txt";
    gone.push_back(p);
    rows.push_back(Json{{"path", p}, {"size", 1}});
  }
  std::string real = file("gone/zz.txt", "real");
  db->put(rows);
  index_tree();
  // An indexed link is not a file to migrate.
  fs::create_symlink(real, root() + "/gone/link.txt");
  db->put({Json{{"path", root() + "/gone/link.txt"}, {"size", 4}}});
  JobRecord rec;
  Json res = run({{"paths", {root() + "/gone"}}}, &rec);
  EXPECT_EQ(res["files"], 1);
  ASSERT_EQ(res["errors"].size(), 30u);
  EXPECT_EQ(res["errors"][0], gone[0] + ": 本地文件已不存在");
  // 33 + link + the service record of the one file that went: the shown count uses them all.
  EXPECT_EQ(rec.message, "已迁出 0 / 35");
  Json detail = *db->getlog(res["log_id"])->detail;
  EXPECT_EQ(detail["errors"].size(), 30u);
  EXPECT_FALSE(fs::exists(real));
  EXPECT_TRUE(fs::is_symlink(root() + "/gone/link.txt"));
  EXPECT_EQ(bucket("testbucket").get_bytes(ops::key(real)), "real");

  // Wrong keys: every upload fails; the job fails with the first error, the log stays.
  prov("pa", "A", peer.get(), "testbucket", {{"secret_key", "wrong"}});
  std::string f = file("w/a.txt", "a");
  file("w/b.txt", "b");
  index_tree();
  JobRecord rec2;
  std::string err = run_fails({{"paths", {root() + "/w"}}}, &rec2);
  EXPECT_EQ(err.rfind("没有文件成功迁出：" + f + ": 密钥或签名不匹配", 0), 0u) << err;
  EXPECT_TRUE(fs::exists(f));
  EXPECT_FALSE(db->file(f)->archived);
  auto logs = db->logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].count + logs[1].count, 1);  // the failed run's row holds 0
}

TEST_F(Archive, NamesThatCouldNeverComeBackStayOnDiskAndOutOfTheBucket) {
  serve();
  prov("pa", "A", peer.get(), "testbucket");
  std::string ok = file("n/ok.txt", "ok");
  // A C0 control, DEL and a C1 control (U+0085): all legal in a Linux file name.
  std::vector<std::string> refused = {file("n/tab\x01.txt", "1"), file("n/del\x7f.txt", "2"),
                                      file("n/next\xc2\x85line.txt", "3")};
  index_tree();
  Json res = run({{"paths", {root() + "/n"}}});
  EXPECT_EQ(res["files"], 1);
  std::vector<std::string> errs = res["errors"];
  std::sort(errs.begin(), errs.end());
  EXPECT_EQ(errs, (std::vector<std::string>{
                      root() + "/n/del?.txt: 迁回路径无效，只接受本机的绝对路径",
                      root() + "/n/next?line.txt: 迁回路径无效，只接受本机的绝对路径",
                      root() + "/n/tab?.txt: 迁回路径无效，只接受本机的绝对路径"}));
  for (const std::string& p : refused) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_FALSE(db->file(p)->archived);
    EXPECT_EQ(db->file(p)->object_key, "");
    EXPECT_THROW(bucket("testbucket").head(ops::key(p)), S3Error);
  }
  EXPECT_FALSE(fs::exists(ok));
  // Only what went up is in the manifest.
  std::string manifest = bucket("testbucket").get_bytes(res["manifest"]);
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 1);

  // A path with a NUL never reaches the index or the disk.
  std::string with_nul = ok + std::string("\0.jpg", 5);
  EXPECT_EQ(run_fails({{"paths", {with_nul}}}), "路径无效");
}

TEST_F(Archive, KeysGoneFromTheCredentialStoreFailEachFile) {
  prov("pa", "仓库", peer.get(), "testbucket");
  // The stored forms are still there, but nothing can read them back any more.
  db->x("UPDATE providers SET access_enc = 'cred:gone', secret_enc = 'cred:gone2' WHERE id = 'pa'");
  std::string a = file("k/a.txt", "a");
  std::string b = file("k/b.txt", "b");
  index_tree();
  std::string err = run_fails({{"paths", {root() + "/k"}}});
  EXPECT_EQ(err, "没有文件成功迁出：" + a + ": 「仓库」缺少 AccessKey / SecretKey");
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_FALSE(db->file(b)->archived);
  auto log = db->getlog(db->logs().front().id);
  EXPECT_EQ(log->detail->at("errors").size(), 2u);
}

TEST_F(Archive, LocalDeleteFailureIsReportedAndTheFileStillCounts) {
  serve();
  prov("pa", "A", peer.get(), "testbucket");
  std::string f = file("locked.txt", "locked");
  // An immutable file (root) or a read-only folder (others) cannot be removed.
  int fd = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool immutable = ::geteuid() == 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) fs::permissions(fs::path(f).parent_path(), fs::perms::owner_write, fs::perm_options::remove);
  Json res;
  if (immutable || ::geteuid() != 0) res = run({{"paths", {f}}});
  if (immutable) {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  } else {
    fs::permissions(fs::path(f).parent_path(), fs::perms::owner_write, fs::perm_options::add);
  }
  ::close(fd);
  if (!immutable && ::geteuid() == 0) GTEST_SKIP() << "no way to make a file undeletable here";
  EXPECT_EQ(res["files"], 1);
  ASSERT_EQ(res["errors"].size(), 1u);
  EXPECT_EQ(res["errors"][0].get<std::string>().rfind(f + ": 已上传但删除本地失败 ", 0), 0u) << res;
  EXPECT_TRUE(fs::exists(f));
  EXPECT_TRUE(db->file(f)->archived);
}

}  // namespace
}  // namespace mw::test
