// Fetching a cloud-only file back to its own path, against s3rver behind the
// SigV4 gate.
#include <gtest/gtest.h>

#include <filesystem>

#include "ops/ops.h"
#include "ops_fixture.h"
#include "s3/s3.h"

namespace fs = std::filesystem;

namespace mw::test {
namespace {

class Resolve : public OpsTest {
 protected:
  // The peer is started before prov so that provider "pa" gets its endpoint and keys; every
  // Resolve test starts with that one provider.
  void SetUp() override {
    OpsTest::SetUp();
    peer = std::make_unique<S3Peer>();
    prov("pa", "A", peer.get());
  }
  // A direct client on pa's bucket, used to plant, check or delete objects outside the operation
  // under test.
  S3 bucket() {
    return S3(Json{{"endpoint", peer->endpoint()},
                   {"bucket", "testbucket"},
                   {"access_key", peer->key()},
                   {"secret_key", peer->secret()}});
  }
  // An indexed file whose only copy is the object `key` on provider `pid`.
  std::string cloud_only(const std::string& rel, const std::string& data, const std::string& key,
                         const std::string& pid = "pa") {
    std::string p = file(rel, data);
    index_tree();
    bucket().put_bytes(key, data);
    db->cloud(p, pid, key, "https://old", 123, true);
    fs::remove(p);
    return p;
  }
  // A fresh Host per call, so changes to api after serve() are seen.
  std::string run(const std::string& p) {
    ops::Host h = host();
    return ops::resolve(h, p);
  }
  std::unique_ptr<S3Peer> peer;
};

TEST_F(Resolve, LocalFileIsReturnedWithoutTouchingIndexOrBucket) {
  std::string p = file("d/本地.txt", "here");
  index_tree();
  db->cloud(p, "pa", "_marrowick/objects/none", "https://l", 77, false);
  EXPECT_EQ(run(p), p);
  // A path given in another spelling comes back in native form.
  EXPECT_EQ(run(root() + "/d/./x/../本地.txt"), p);
  auto r = db->file(p);
  EXPECT_EQ(r->link, "https://l");
  EXPECT_EQ(r->link_exp, 77);
}

// Checks that no partial download files are left in the folder, that the row keeps its provider
// and key while the link is cleared, and that the object stays in the bucket.
TEST_F(Resolve, CloudOnlyFileComesBackAndKeepsItsCloudCopy) {
  serve();
  std::string p = cloud_only("a/报告 1.txt", "云端内容", "_marrowick/objects/202601/k-1");
  EXPECT_EQ(run(p), p);
  EXPECT_EQ(read_file(p), "云端内容");
  EXPECT_EQ(partials(root() + "/a"), std::vector<std::string>{});
  auto r = db->file(p);
  EXPECT_FALSE(r->archived);
  EXPECT_EQ(r->provider_id, "pa");
  EXPECT_EQ(r->object_key, "_marrowick/objects/202601/k-1");
  EXPECT_EQ(r->link, "");
  EXPECT_EQ(r->link_exp, 0);
  EXPECT_NO_THROW(bucket().head("_marrowick/objects/202601/k-1"));
  Json cloud = svc->state()["cloud"];
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0]["path"], p);
  EXPECT_EQ(cloud[0]["archived"], 0);
  EXPECT_EQ(cloud[0]["object_key"], "_marrowick/objects/202601/k-1");
}

TEST_F(Resolve, RefusalsLeaveDiskAndIndexAsTheyWere) {
  std::string gone = cloud_only("b/gone.txt", "x", "_marrowick/objects/gone");
  bucket().del("_marrowick/objects/gone");
  std::string nokey = file("b/nokey.txt", "y");
  index_tree();
  fs::remove(nokey);
  prov("pdis", "D", peer.get(), "testbucket", {{"enabled", false}});
  std::string off = cloud_only("b/off.txt", "z", "_marrowick/objects/off", "pdis");
  std::string lost = cloud_only("b/lost.txt", "w", "_marrowick/objects/lost", "pv-deleted");
  // The record still says it has keys, but they left the credential store.
  prov("pk", "K", peer.get(), "testbucket");
  // The fixture's unprotect returns an empty string for any value without the "t:" prefix, so this
  // provider's access key reads back empty.
  db->x("UPDATE providers SET access_enc = 'gone' WHERE id = 'pk'");
  std::string keyless = cloud_only("b/keyless.txt", "t", "_marrowick/objects/keyless", "pk");
  std::string taken = cloud_only("b/taken", "v", "_marrowick/objects/taken");
  std::string linked = cloud_only("b/linked.txt", "u", "_marrowick/objects/linked");
  // Made after the last scan, which would otherwise index them as they now
  // stand.
  fs::create_directories(taken);
  fs::create_symlink(dir / "nowhere", linked);

  // The path with a NUL byte appends "\0x" to an archived path, and "b" is a folder.
  struct Case {
    std::string path, message;
  } cases[] = {
      {root() + "/never/indexed.txt", "本地与云端索引中都没有该文件"},
      {nokey, "本地与云端索引中都没有该文件"},
      {root() + "/b", "本地与云端索引中都没有该文件"},  // a folder
      {std::string(off) + std::string("\0x", 2), "本地与云端索引中都没有该文件"},
      {off, "文件在云端，但对应云存储密钥不可用"},
      {lost, "文件在云端，但对应云存储密钥不可用"},
      {keyless, "文件在云端，但对应云存储密钥不可用"},
      {taken, ops::kPathTaken},
      {linked, ops::kPathTaken},
      {gone, "云端下载失败 (404)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { run(c.path); }), c.message) << c.path;
  }
  // These cases got past the index lookup; they must stay archived and absent on disk.
  for (const std::string& p : {gone, off, lost, keyless}) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(db->file(p)->archived) << p;
  }
  EXPECT_EQ(partials(root() + "/b"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(taken));
  EXPECT_TRUE(fs::is_symlink(linked));
  // The link's target was never created, so nothing was written through the symlink.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace mw::test
