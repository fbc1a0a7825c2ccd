// Share links through the local API of the real process, as the desktop UI asks
// for them: s3rver behind the SigV4 gate as the buckets, the fake service as
// the server. Every link returned is fetched through the gate. Needs the
// private keyring (run through tests/support/keyring.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "net/http_client.h"
#include "s3/s3.h"
#include "support/agent_proc.h"
#include "support/fake_service.h"
#include "support/needs.h"
#include "support/s3_peer.h"
#include "support/tempdir.h"
#include "util/home.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keyring check comes before any server or agent process is started.
    MW_NEED_KEYRING();
    svc = std::make_unique<FakeService>();
    peer = std::make_unique<S3Peer>();
    a = start_agent((dir / "home").string());
    // Logging in to the fake service comes before the two providers are added; the ASSERT ends
    // SetUp at once if the agent does not report logged_in.
    Json st = post("/api/login", {{"server", svc->url()}, {"email", "u@x"}, {"password", "pw"}});
    ASSERT_EQ(st["logged_in"], true) << st;
    pa = provider("A", "testbucket");
    pb = provider("B", "other-bucket");
  }
  void TearDown() override {
    // a.proc is only set once start_agent has run. The agent must exit with status 0 within 30 s
    // of SIGTERM, or the test fails.
    if (a.proc) {
      a.proc->signal(SIGTERM);
      EXPECT_EQ(a.proc->wait(30), 0);
    }
  }
  // Returns the parsed body whatever the status, so a refused request still yields its JSON with
  // its "error" field; `status` is filled only when a pointer is given.
  Json post(const std::string& route, const Json& body, int* status = nullptr) {
    auto r = call(a.port, "POST", route, a.token, dump(body));
    if (status) *status = r.status;
    return parse_json(r.body);
  }
  std::string provider(const std::string& label, const std::string& bucket) {
    Json r = post("/api/providers", {{"label", label},
                                     {"endpoint", peer->endpoint()},
                                     {"bucket", bucket},
                                     {"access_key", peer->key()},
                                     {"secret_key", peer->secret()},
                                     {"style", "path"}});
    return r["provider"]["id"];
  }
  // Polls the job every 100 ms, at most 1200 times (about 120 s), until it is done or failed. On
  // timeout it records a failure and returns an empty object, so the caller's state checks fail
  // instead of hanging.
  Json wait(const Json& started) {
    EXPECT_TRUE(started.contains("job_id")) << started;
    std::string id = started.value("job_id", "");
    for (int i = 0; i < 1200; ++i) {
      Json j = parse_json(call(a.port, "GET", "/api/jobs/" + id, a.token).body)
                   .value("job", Json::object());
      if (j["state"] == "done" || j["state"] == "failed") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return Json::object();
  }
  // The bytes behind a link, fetched through the verifying gate; its expiry is
  // six days after a moment within [before, now].
  std::string through(const Json& link, std::int64_t before) {
    // A missing expires_at becomes 0, which fails the lower bound below.
    std::int64_t exp = link.value("expires_at", Json(0)).get<std::int64_t>();
    // 518400 is 6 × 86400, six days in seconds. With before = 1000, the expiry must lie in
    // [519400, now + 518400].
    EXPECT_GE(exp, before + 518400) << link;
    EXPECT_LE(exp, now() + 518400) << link;
    net::ClientRequest rq;
    // A plain GET with no credentials, so the URL alone must be enough for the gate to accept it.
    rq.url = link.value("url", "");
    net::ClientResponse r = net::fetch(rq);
    EXPECT_EQ(r.status, 200) << rq.url << "\n" << r.body;
    return r.body;
  }
  std::string file(const std::string& rel, const std::string& data) {
    // u8path turns the UTF-8 relative name, Chinese folders included, into path components.
    fs::path p = dir / "files" / fs::u8path(rel);
    write_file(p, data);
    return p.string();
  }
  // Talks to the peer directly, past the agent, so a test can change a bucket under it.
  S3 bucket(const std::string& name) {
    return S3(Json{{"endpoint", peer->endpoint()},
                   {"bucket", name},
                   {"access_key", peer->key()},
                   {"secret_key", peer->secret()}});
  }

  TempDir dir;
  std::unique_ptr<FakeService> svc;
  std::unique_ptr<S3Peer> peer;
  Running a;
  std::string pa, pb;
};

TEST_F(Links, ShareUploadsLocalFilesAndLinksCloudOnlyOnes) {
  std::string f = file("分享/a.txt", "version 1");
  // The time is taken before the request, so the expiry window in through() holds.
  std::int64_t t = now();
  Json j = wait(post("/api/share", {{"path", f}}));
  ASSERT_EQ(j["state"], "done") << j;
  Json res = j["result"];
  // Keys are read in iteration order, so this pins their order as well as the set.
  std::vector<std::string> keys;
  for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file_id", "url", "expires_at", "provider_id"}));
  EXPECT_EQ(res["file_id"], "");
  EXPECT_EQ(res["provider_id"], pa);
  EXPECT_EQ(through(res, t), "version 1");

  // A local file with a copy on A: uploaded again, over A's object.
  write_file(f, "version 2");
  t = now();
  res = wait(post("/api/share", {{"path", f}}))["result"];
  EXPECT_EQ(res["provider_id"], pa);
  EXPECT_EQ(through(res, t), "version 2");
  // B asked for: a links object there.
  res = wait(post("/api/share", {{"path", f}, {"provider_id", pb}}))["result"];
  EXPECT_EQ(res["provider_id"], pb);
  EXPECT_EQ(through(res, t), "version 2");
  // The fake service has one cloud entry per share so far: A, A again, then B. The third is B's
  // links object.
  Json cloud = svc->state()["cloud"];
  ASSERT_EQ(cloud.size(), 3u);
  EXPECT_EQ(cloud[2]["object_key"].get<std::string>().rfind("_marrowick/links/", 0), 0u);
  EXPECT_EQ(cloud[2]["link"], res["url"]);

  // Cloud-only: linked where it lies, and the HEAD failure once the object is
  // gone.
  std::string g = file("分享/g.bin", "cloud only");
  Json out = wait(post("/api/archive", {{"paths", {g}}, {"provider_id", pa}}));
  ASSERT_EQ(out["state"], "done") << out;
  ASSERT_FALSE(fs::exists(g));
  t = now();
  res = wait(post("/api/share", {{"path", g}}))["result"];
  EXPECT_EQ(res["provider_id"], pa);
  EXPECT_EQ(through(res, t), "cloud only");
  EXPECT_FALSE(fs::exists(g));
  // The key last reported to the fake service. Deleting it straight from the bucket makes the next
  // share's HEAD get a 404, which ends the job as failed.
  std::string k = svc->state()["cloud"].back()["object_key"];
  bucket("testbucket").del(k);
  j = wait(post("/api/share", {{"path", g}}));
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["error"], "对象存储请求失败 (404 HEAD)");

  // Each case is refused with 400 in the reply itself, without a job: an absent, blank or null
  // path, a missing file, a directory, and a path with an embedded NUL.
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {Json::object(), "缺少文件路径"},
      {{{"path", "   "}}, "缺少文件路径"},
      {{{"path", nullptr}}, "缺少文件路径"},
      {{{"path", (dir / "files" / "nope.txt").string()}}, "文件不存在"},
      {{{"path", (dir / "files").string()}}, "文件不存在"},
      {{{"path", f + std::string("\0.jpg", 5)}}, "文件不存在"},
  };
  for (const Case& c : cases) {
    int status = 0;
    Json e = post("/api/share", c.body, &status);
    EXPECT_EQ(status, 400) << c.body.dump();
    EXPECT_EQ(e["error"], c.error) << c.body.dump();
  }
}

TEST_F(Links, QuickLinkUploadsLocalFilesAndLinksCloudOnesWithoutTesting) {
  std::string f = file("q/报告 1.pdf", "%PDF quick");
  std::int64_t t = now();
  // Quick links answer in the reply itself, with no job to wait for.
  Json r = post("/api/quick-link", {{"path", f}, {"provider_id", pb}});
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // Unlike a share, the result carries the provider's label, the file's bare name and "ok".
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "expires_at", "provider_id", "provider_label",
                                            "name", "ok"}));
  EXPECT_EQ(r["provider_id"], pb);
  EXPECT_EQ(r["provider_label"], "B");
  EXPECT_EQ(r["name"], "报告 1.pdf");
  EXPECT_EQ(through(r, t), "%PDF quick");

  // The configured quick-link provider when none is named.
  post("/api/config", {{"quick_link_provider", pa}});
  // A null provider_id is treated like none, so the configured quick-link provider applies.
  r = post("/api/quick-link", {{"path", f}, {"provider_id", nullptr}});
  EXPECT_EQ(r["provider_id"], pa);
  // The t taken before the first quick link is still a valid lower bound here.
  EXPECT_EQ(through(r, t), "%PDF quick");

  std::string g = file("q/g.txt", "archived");
  ASSERT_EQ(wait(post("/api/archive", {{"paths", {g}}, {"provider_id", pa}}))["state"], "done");
  // The report count is taken before the cloud-only quick link, to show it adds no entry.
  std::size_t reports = svc->state()["cloud"].size();
  r = post("/api/quick-link", {{"path", g}});
  EXPECT_EQ(r["provider_label"], "A");
  EXPECT_EQ(through(r, t), "archived");
  // Not stored, not reported.
  EXPECT_EQ(svc->state()["cloud"].size(), reports);

  // The provider switched off: no usable copy.
  Json prov = post("/api/providers", {{"id", pa},
                                      {"label", "A"},
                                      {"endpoint", peer->endpoint()},
                                      {"bucket", "testbucket"},
                                      {"enabled", false}});
  ASSERT_EQ(prov["provider"]["enabled"], 0) << prov;
  int status = 0;
  // With A disabled, the archived file has no local copy and no usable cloud copy, so it is
  // refused.
  Json e = post("/api/quick-link", {{"path", g}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(e["error"], "文件不在本机，也没有可用的云端副本");
  // Only the error text is checked for these last two; `status` is overwritten each time.
  e = post("/api/quick-link", {{"path", (dir / "files" / "q" / "none").string()}}, &status);
  EXPECT_EQ(e["error"], "文件不存在");
  e = post("/api/quick-link", Json::object(), &status);
  EXPECT_EQ(e["error"], "缺少文件路径");
}

}  // namespace
