// Upload-and-link against s3rver behind the SigV4 gate: every link returned is
// fetched through the gate, so a link that does not verify fails the test.
#include <gtest/gtest.h>

#include <filesystem>

#include "net/http_client.h"
#include "ops/ops.h"
#include "ops_fixture.h"
#include "s3/s3.h"
#include "util/home.h"

namespace fs = std::filesystem;

namespace mw::test {
namespace {

class Serve : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    peer = std::make_unique<S3Peer>();
  }
  S3 bucket(const std::string& name = "testbucket") {
    return S3(Json{{"endpoint", peer->endpoint()},
                   {"bucket", name},
                   {"access_key", peer->key()},
                   {"secret_key", peer->secret()}});
  }
  static Json task(const std::string& path, Json more = Json::object()) {
    Json payload{{"path", path}};
    for (auto it = more.begin(); it != more.end(); ++it) payload[it.key()] = it.value();
    return Json{{"id", "t1"}, {"kind", "upload"}, {"payload", payload}};
  }
  Json run(const Json& t) {
    ops::Host h = host();
    std::int64_t before = now();
    Json res = ops::serve(h, t);
    // Six days from the moment the link was made.
    std::int64_t exp = res["expires_at"];
    EXPECT_GE(exp, before + 518400);
    EXPECT_LE(exp, now() + 518400);
    return res;
  }
  std::string run_fails(const Json& t) {
    ops::Host h = host();
    return failure([&] { ops::serve(h, t); });
  }
  // The bytes behind a link, fetched through the verifying gate.
  static std::string through(const std::string& url) {
    net::ClientRequest rq;
    rq.url = url;
    net::ClientResponse r = net::fetch(rq);
    EXPECT_EQ(r.status, 200) << url << "\n" << r.body;
    return r.body;
  }
  // An indexed file whose only copy is `key` on provider `pid`.
  std::string cloud_only(const std::string& rel, const std::string& data, const std::string& k,
                         const std::string& pid = "pa", const std::string& bkt = "testbucket") {
    std::string p = file(rel, data);
    index_tree();
    bucket(bkt).put_bytes(k, data);
    db->cloud(p, pid, k, "", 0, true);
    fs::remove(p);
    return p;
  }
  std::unique_ptr<S3Peer> peer;
};

TEST_F(Serve, CloudOnlyFileIsLinkedWhereItLiesAndTheLinkIsStored) {
  serve();
  prov("pa", "A", peer.get());
  std::string p = cloud_only("c/报告.pdf", "%PDF cloud", "_marrowick/objects/202601/abc-报告.pdf");
  // A provider named in the payload does not move an object that is alive.
  prov("pb", "B", peer.get(), "other-bucket");
  Json res = run(task(p, {{"file_id", "F9"}, {"provider_id", "pb"}}));
  EXPECT_EQ(res["file_id"], "F9");
  EXPECT_EQ(res["provider_id"], "pa");
  EXPECT_EQ(through(res["url"]), "%PDF cloud");
  auto r = db->file(p);
  EXPECT_TRUE(r->archived);
  EXPECT_EQ(r->object_key, "_marrowick/objects/202601/abc-报告.pdf");
  EXPECT_EQ(r->link, res["url"]);
  EXPECT_EQ(r->link_exp, res["expires_at"]);
  EXPECT_FALSE(fs::exists(p));
  Json cloud = svc->state()["cloud"];
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0]["link"], res["url"]);
  EXPECT_EQ(cloud[0]["archived"], 1);

  // The object gone: the HEAD failure itself, and nothing changes.
  bucket().del("_marrowick/objects/202601/abc-报告.pdf");
  EXPECT_EQ(run_fails(task(p)), "对象存储请求失败 (404 HEAD)");
  EXPECT_EQ(db->file(p)->link, res["url"]);
}

TEST_F(Serve, ForcedUploadOverwritesOnTheSameProviderOrMovesToTheChosenOne) {
  serve();
  prov("pa", "A", peer.get());
  std::string p = file("s/a.txt", "version 1");
  index_tree();
  Json first = run(task(p, {{"force_upload", true}}));
  std::string k = db->file(p)->object_key;
  EXPECT_EQ(k.rfind("_marrowick/links/", 0), 0u) << k;
  EXPECT_EQ(k, ops::key(p, "_marrowick/links"));
  EXPECT_EQ(through(first["url"]), "version 1");

  // Both copies (local and A): forced again, A's object is overwritten in
  // place.
  write_file(p, "version 2");
  Json again = run(task(p, {{"force_upload", 1}}));
  EXPECT_EQ(db->file(p)->object_key, k);
  EXPECT_EQ(through(again["url"]), "version 2");
  EXPECT_FALSE(db->file(p)->archived);

  // Not forced, object alive: no upload, the old bytes are linked.
  write_file(p, "version 3");
  EXPECT_EQ(through(run(task(p))["url"]), "version 2");

  // B asked for: a fresh links object on B, and the row follows it.
  prov("pb", "B", peer.get(), "other-bucket");
  Json moved = run(task(p, {{"force_upload", "1"}, {"provider_id", "pb"}}));
  EXPECT_EQ(moved["provider_id"], "pb");
  EXPECT_EQ(through(moved["url"]), "version 3");
  EXPECT_EQ(db->file(p)->provider_id, "pb");
  EXPECT_EQ(bucket("other-bucket").get_bytes(db->file(p)->object_key), "version 3");
  EXPECT_EQ(bucket().get_bytes(k), "version 2");

  // Reuse case, object gone from B while the file is here: uploaded again under
  // its key.
  bucket("other-bucket").del(db->file(p)->object_key);
  Json back = run(task(p));
  EXPECT_EQ(through(back["url"]), "version 3");
}

TEST_F(Serve, FileAtTheArchivedPathNeverReplacesTheArchivedObject) {
  serve();
  prov("pa", "A", peer.get());
  // An earlier link made the links key; a migration then archived the file
  // under it.
  std::string k = ops::key(root() + "/m/doc.txt", "_marrowick/links");
  std::string p = cloud_only("m/doc.txt", "the archived original", k);
  // Some other file now stands at that path.
  write_file(p, "a newer, different file");

  auto archived_row_unchanged = [&] {
    EXPECT_EQ(bucket().get_bytes(k), "the archived original");
    auto r = db->file(p);
    EXPECT_TRUE(r->archived);
    EXPECT_EQ(r->object_key, k);
    EXPECT_EQ(r->provider_id, "pa");
  };
  Json res = run(task(p, {{"force_upload", true}}));
  EXPECT_EQ(through(res["url"]), "a newer, different file");
  archived_row_unchanged();
  // Not forced, the archived object alive: that object is what gets linked.
  EXPECT_EQ(through(run(task(p))["url"]), "the archived original");
  archived_row_unchanged();

  // Not forced and the archived object lost: the local file still goes beside
  // it.
  bucket().del(k);
  res = run(task(p));
  EXPECT_EQ(through(res["url"]), "a newer, different file");
  EXPECT_EQ(db->file(p)->object_key, k);
  EXPECT_THROW(bucket().head(k), S3Error);
}

TEST_F(Serve, RefusalsAndFailuresLeaveRowAndBucketAlone) {
  prov("pa", "A", peer.get());
  std::string p = file("f/x.bin", "xx");
  index_tree();
  struct Case {
    Json task;
    std::string message;
  } cases[] = {
      {Json{{"kind", "download"}, {"payload", {{"path", p}}}}, "不支持的任务类型：download"},
      {Json{{"payload", {{"path", p}}}}, "不支持的任务类型："},
      {Json{{"kind", "upload"}}, "文件已不在本机，且没有可用的云端副本"},
      {task(root() + "/f/missing.bin"), "文件已不在本机，且没有可用的云端副本"},
      {task(root() + "/f"), "文件已不在本机，且没有可用的云端副本"},
      {task(p + std::string("\0.jpg", 5)), "文件不存在"},
      {task(root() + "/f/x\n.bin"), "文件不存在"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_fails(c.task), c.message) << c.task.dump();

  // Archived on a provider whose keys are gone: cannot come back, cannot be
  // linked.
  std::string q = cloud_only("f/gone.txt", "g", "_marrowick/objects/g");
  prov("pa", "A", peer.get(), "testbucket", {{"enabled", false}});
  EXPECT_EQ(run_fails(task(q)), "文件已不在本机，且没有可用的云端副本");
  EXPECT_EQ(run_fails(task(p)), "尚未配置可用的对象存储，请先在「云端」添加并填写密钥");

  prov("pa", "仓库", peer.get(), "testbucket", {{"enabled", true}});
  db->x(
      "UPDATE providers SET access_enc = 'cred:gone', secret_enc = "
      "'cred:gone2' WHERE id = 'pa'");
  EXPECT_EQ(run_fails(task(p, {{"force_upload", true}})), "「仓库」缺少 AccessKey / SecretKey");
  EXPECT_EQ(db->file(p)->object_key, "");
}

TEST_F(Serve, BucketFaultsAreRaisedAndNothingIsRecorded) {
  FaultProxy proxy(peer->port());
  serve();
  prov("pa", "A", nullptr, "testbucket",
       {{"endpoint", proxy.endpoint()},
        {"access_key", peer->key()},
        {"secret_key", peer->secret()}});
  std::string p = file("b/big.bin", std::string(300000, 'b'));
  std::string q = cloud_only("b/cloud.txt", "c", "_marrowick/objects/c");
  index_tree();

  // HEAD refused or failing: raised as it came, and no upload over the object. A HEAD
  // answer has no body, so a refusal carries the permission hint with the fallback text.
  struct HeadCase {
    int status;
    std::string message;
  };
  const HeadCase head_cases[] = {
      {403,
       "权限不足（403）：当前密钥不能操作这个 Bucket。请确认子账号已获得该 Bucket "
       "的列出、读取与写入权限。原始信息：对象存储请求失败 (403 HEAD)"},
      {500, "对象存储请求失败 (500 HEAD)"},
  };
  for (const HeadCase& c : head_cases) {
    proxy.control("rule",
                  {{"match", "objects/c"}, {"method", "HEAD"}, {"status", c.status}, {"times", 1}});
    write_file(q, "local twin");
    EXPECT_EQ(run_fails(task(q)), c.message);
    fs::remove(q);
    EXPECT_EQ(bucket().get_bytes("_marrowick/objects/c"), "c") << c.status;
  }
  // PUT failing, then the bucket's server dying in the middle of the body.
  proxy.control("rule", {{"match", "links/"}, {"method", "PUT"}, {"status", 500}, {"times", 1}});
  EXPECT_EQ(run_fails(task(p, {{"force_upload", true}})), "injected failure 500");
  FaultProxy dying(peer->port());
  dying.control("cut", {{"after", 2}});  // the first request was the readiness probe
  prov("pa", "A", nullptr, "testbucket",
       {{"endpoint", dying.endpoint()},
        {"access_key", peer->key()},
        {"secret_key", peer->secret()}});
  EXPECT_NE(run_fails(task(p, {{"force_upload", true}})), "(no failure)");
  auto r = db->file(p);
  EXPECT_EQ(r->object_key, "");
  EXPECT_EQ(r->link, "");
  EXPECT_THROW(bucket().head(ops::key(p, "_marrowick/links")), S3Error);
  EXPECT_EQ(svc->state()["cloud"].size(), 0u);
}

}  // namespace
}  // namespace mw::test
