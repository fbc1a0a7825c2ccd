// Quick links of files that exist only in a cloud folder of the mapped drive,
// against s3rver behind the SigV4 gate. The agent runs as on Windows (fake OS
// layer), where the drive has a letter.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "net/http_client.h"
#include "s3/s3.h"
#include "support/fake_windows.h"
#include "support/s3_peer.h"
#include "support/tempdir.h"
#include "util/home.h"

using namespace mw;

namespace {

class DriveLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = std::make_unique<test::S3Peer>();
    a = std::make_unique<Agent>(sys);
    pid = a->savep(Json{{"label", "A"},
                        {"endpoint", peer->endpoint()},
                        {"bucket", "testbucket"},
                        {"access_key", peer->key()},
                        {"secret_key", peer->secret()}})
              .id;
    S3(Json{{"endpoint", peer->endpoint()},
            {"bucket", "testbucket"},
            {"access_key", peer->key()},
            {"secret_key", peer->secret()}})
        .put_bytes("_marrowick/drive/docs/f.txt", "drive bytes");
    a->db().cd_add(pid, "docs/f 文.txt", "f 文.txt", false, "_marrowick/drive/docs/f.txt", 11, 0);
    a->db().cd_add(pid, "docs/pending.txt", "pending.txt", false, "", 0, 0, true);
    // X: holds this server's mapping; Y: holds someone else's.
    a->save(Json{{"drive_letter", "X"}, {"drive_port", 8080}});
    sys.set_remote("X:", "\\\\127.0.0.1@8080\\DavWWWRoot\\dav");
    sys.set_remote("Y:", "\\\\fileserver\\dav");
  }
  std::string fails(const std::string& p) {
    try {
      a->quicklink(p);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }

  test::TempDir dir;
  test::ScopedEnv home{"MW_HOME", dir.str().c_str()};
  FakeWindows sys;
  std::unique_ptr<test::S3Peer> peer;
  std::unique_ptr<Agent> a;
  std::string pid;
};

TEST_F(DriveLinks, FileInACloudFolderIsLinkedWhereItLies) {
  for (const std::string p :
       {"X:\\A-testbucket\\docs\\f 文.txt", "x:/A-testbucket/docs/f 文.txt",
        "\\\\127.0.0.1@8080\\DavWWWRoot\\dav\\A-testbucket\\docs\\f 文.txt"}) {
    SCOPED_TRACE(p);
    std::int64_t before = now();
    Json r = a->quicklink(p, "ignored");
    EXPECT_EQ(r["provider_id"], pid);
    EXPECT_EQ(r["provider_label"], "A");
    EXPECT_EQ(r["name"], "f 文.txt");
    EXPECT_GE(r["expires_at"].get<std::int64_t>(), before + 518400);
    EXPECT_LE(r["expires_at"].get<std::int64_t>(), now() + 518400);
    net::ClientRequest rq;
    rq.url = r["url"];
    net::ClientResponse got = net::fetch(rq);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "drive bytes");
  }
  // Nothing was indexed on the way.
  EXPECT_FALSE(a->db().file("X:\\A-testbucket\\docs\\f 文.txt"));
}

TEST_F(DriveLinks, DrivePathsWithoutAnObjectAndRefusedInput) {
  const char* const none = "虚拟盘文件没有可用的云端对象";
  struct Case {
    std::string path, message;
  } cases[] = {
      {"X:\\A-testbucket\\docs\\pending.txt", none},
      {"X:\\A-testbucket\\docs\\missing.txt", none},
      {"X:\\A-testbucket\\docs", none},
      {"X:\\other-bucket\\f.txt", none},
      {"X:\\", "文件不存在"},  // the drive's root is no file in a bucket folder
      {"Y:\\A-testbucket\\docs\\f 文.txt", "文件不存在"},
      {"  ", "缺少文件路径"},
      {"", "缺少文件路径"},
      {std::string("X:\\A-testbucket\\docs\\f 文.txt") + std::string("\0.jpg", 5), "文件不存在"},
  };
  for (const Case& c : cases) EXPECT_EQ(fails(c.path), c.message) << c.path;

  // Once X: maps another server, its paths are no drive paths.
  sys.set_remote("X:", "\\\\127.0.0.1@9999\\DavWWWRoot\\dav");
  EXPECT_EQ(fails("X:\\A-testbucket\\docs\\pending.txt"), "文件不存在");
  sys.set_remote("X:", "\\\\127.0.0.1@8080\\DavWWWRoot\\dav");

  // Cloud folders switched off: the drive's paths are nothing special.
  a->save(Json{{"drive_cloud", false}});
  EXPECT_EQ(fails("X:\\A-testbucket\\docs\\f 文.txt"), "文件不存在");
  EXPECT_EQ(fails("X:\\A-testbucket\\docs\\pending.txt"), "文件不存在");
}

}  // namespace
