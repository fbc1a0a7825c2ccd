// Share packs and housekeeping as the desktop UI uses them: the real process,
// s3rver behind the SigV4 gate as the bucket, every link fetched and unpacked
// by bsdtar. Needs the private keyring (run through tests/support/keyring.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "net/http_client.h"
#include "s3/s3.h"
#include "support/agent_proc.h"
#include "support/needs.h"
#include "support/s3_peer.h"
#include "support/tempdir.h"
#include "sys/sys.h"
#include "util/files.h"
#include "util/home.h"
#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

// Each test gets a fresh temp folder, an S3Peer as the bucket, an agent whose home is dir/home,
// and one provider registered on it; pid keeps that provider's id so responses can be checked
// against it.
class Share : public ::testing::Test {
 protected:
  void SetUp() override {
    MW_NEED_KEYRING();
    peer = std::make_unique<S3Peer>();
    // The agent's home is dir/home, so the share folder checked by share_folder_empty and the
    // cache seeded by SelfUsageAndSelfClean both live under it.
    a = start_agent((dir / "home").string());
    int status = 0;
    Json r = post("/api/providers",
                  {{"label", "桶一"},
                   {"endpoint", peer->endpoint()},
                   {"bucket", peer->bucket()},
                   {"access_key", peer->key()},
                   {"secret_key", peer->secret()},
                   {"style", "path"}},
                  &status);
    ASSERT_EQ(status, 200) << r;
    pid = r["provider"]["id"];
  }
  void TearDown() override {
    // a.proc stays empty when SetUp left before start_agent, and then there is no process to stop.
    if (a.proc) {
      a.proc->signal(SIGTERM);
      // Every test also checks that the agent exits with status 0 within 30 s of SIGTERM.
      EXPECT_EQ(a.proc->wait(30), 0);
    }
  }

  // The status is never checked here; callers that care pass `status`, so refusals such as the 400
  // in Refusals can be asserted.
  Json post(const std::string& route, const Json& body, int* status = nullptr) {
    auto r = call(a.port, "POST", route, a.token, dump(body));
    if (status) *status = r.status;
    return parse_json(r.body);
  }
  Json get(const std::string& route, int* status = nullptr) {
    auto r = call(a.port, "GET", route, a.token);
    if (status) *status = r.status;
    return parse_json(r.body);
  }
  // Polls up to 1200 times at 100 ms, about two minutes; a reply without "job" gives an empty
  // object and the loop keeps polling.
  Json wait(const Json& started) {
    std::string id = started.value("job_id", "");
    for (int i = 0; i < 1200; ++i) {
      Json j = get("/api/jobs/" + id).value("job", Json::object());
      if (j["state"] == "done" || j["state"] == "failed") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return Json::object();
  }
  // Absolute path under dir/files, the tree that put writes into.
  std::string f(const std::string& rel) const { return (dir / "files" / rel).string(); }
  void put(const std::string& rel, const std::string& data) {
    write_file(dir / "files" / rel, data);
  }

  // Fetches the link through the gate and unpacks it with bsdtar; returns the
  // folder.
  fs::path fetch_and_unpack(const std::string& url, const std::string& name) {
    // No agent token is sent: the link is fetched as any outside client would fetch it.
    net::ClientRequest req;
    req.url = url;
    net::ClientResponse r = net::fetch(req);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    fs::path file = dir / "got" / name;
    write_file(file, r.body);
    // Each unpack gets its own numbered folder (unpacked-1, unpacked-2, …), so two packs in one
    // test never mix.
    fs::path to = dir / ("unpacked-" + std::to_string(++unpacks));
    fs::create_directories(to);
    ProcResult x = sys_default().run({"bsdtar", "-xf", file.string(), "-C", to.string()}, true, 60);
    EXPECT_EQ(x.status, 0) << x.err;
    return to;
  }
  // A separate S3 client with the same credentials HEADs the stored object; header names are
  // compared lower-cased, and "" means no Content-Type came back.
  std::string content_type(const std::string& key) {
    S3 s3(Json{{"endpoint", peer->endpoint()},
               {"bucket", peer->bucket()},
               {"access_key", peer->key()},
               {"secret_key", peer->secret()},
               {"style", "path"}});
    for (const auto& [k, v] : s3.head(key))
      if (lower(k) == "content-type") return v;
    return "";
  }
  // The share folder counts as empty when it does not exist, so passing means no staging file was
  // left behind.
  bool share_folder_empty() {
    fs::path share = dir / "home" / "tmp" / "share";
    return !fs::exists(share) || fs::is_empty(share);
  }

  TempDir dir;
  std::unique_ptr<S3Peer> peer;
  Running a;
  std::string pid;
  int unpacks = 0;
};

TEST_F(Share, QuickSharePacksUploadsAndLinks) {
  put("报告/一月.txt", "一月的内容");
  put("报告/图/a.jpg", std::string(200000, 'j'));
  put("other.txt", "other");
  int status = 0;
  // The selection repeats 报告 and names gone.txt, which does not exist; items == 2 shows the repeat
  // collapsed and the missing path skipped, while "missing" still lists it.
  Json r = post("/api/quick-share",
                {{"paths", {f("报告"), f("other.txt"), f("gone.txt"), f("报告")}}}, &status);
  ASSERT_EQ(status, 200) << r;
  EXPECT_EQ(r["packed"], true);
  EXPECT_EQ(r["items"], 2);
  EXPECT_EQ(r["engine"], "zstd");
  EXPECT_EQ(r["provider_id"], pid);
  EXPECT_EQ(r["provider_label"], "桶一");
  EXPECT_EQ(r["missing"], Json::array({"gone.txt"}));
  // 200000 bytes of a.jpg, 15 for 一月的内容 (5 characters of 3 UTF-8 bytes each) and 5 for "other".
  EXPECT_EQ(r["bytes_in"], 200000 + 15 + 5);
  EXPECT_EQ(r["size_h"], fmt_size(r["size"].get<double>()));
  std::string name = r["name"];
  EXPECT_TRUE(std::regex_match(name, std::regex("麦洛维分享-2项-\\d{8}-\\d{6}\\.tar\\.zst")))
      << name;
  // Object keys are _marrowick/shares/<year+month>/<name>, the month taken from local time.
  std::string key = "_marrowick/shares/" + local_time(now(), "%Y%m") + "/" + name;
  EXPECT_EQ(content_type(key), "application/zstd");
  // 518400 s is six days from now, give or take 5 s.
  EXPECT_NEAR(r["expires_at"].get<double>(), now() + 518400, 5);
  fs::path x = fetch_and_unpack(r["url"], name);
  // u8 paths keep the UTF-8 names intact when they are turned into filesystem paths.
  EXPECT_EQ(read_file(x / fs::path(u8"报告") / fs::path(u8"一月.txt")), "一月的内容");
  EXPECT_EQ(read_file(x / fs::path(u8"报告") / "图" / "a.jpg"), std::string(200000, 'j'));
  EXPECT_EQ(read_file(x / "other.txt"), "other");
  EXPECT_TRUE(share_folder_empty());
}

TEST_F(Share, SharePackJobReportsAndTwoPacksNeverShareAKey) {
  put("one/a.txt", "a");
  put("one/b.txt", "b");
  // Two identical packs back to back must get different names, or the second upload would replace
  // the first under the same key.
  Json j1 = wait(post("/api/share-pack", {{"paths", {f("one/a.txt"), f("one/b.txt")}}}));
  Json j2 = wait(post("/api/share-pack", {{"paths", {f("one/a.txt"), f("one/b.txt")}}}));
  ASSERT_EQ(j1["state"], "done") << j1;
  ASSERT_EQ(j2["state"], "done") << j2;
  EXPECT_EQ(j1["kind"], "share");
  EXPECT_EQ(j1["message"], "已完成");
  EXPECT_EQ(j1["progress"], 100);
  std::string n1 = j1["result"]["name"], n2 = j2["result"]["name"];
  EXPECT_NE(n1, n2);
  fs::path x = fetch_and_unpack(j1["result"]["url"], n1);
  // Files picked from one folder unpack at the top of the archive, without the "one/" prefix.
  EXPECT_EQ(read_file(x / "a.txt"), "a");
  x = fetch_and_unpack(j2["result"]["url"], n2);
  EXPECT_EQ(read_file(x / "b.txt"), "b");

  // A folder selected alone: one item, named after it.
  put("单独/c.txt", "c");
  // "path" alone selects the folder even when "paths" is an empty array.
  Json j3 = wait(post("/api/share-pack", {{"path", f("单独")}, {"paths", Json::array()}}));
  ASSERT_EQ(j3["state"], "done") << j3;
  EXPECT_TRUE(j3["result"]["name"].get<std::string>().starts_with("单独-"));
  x = fetch_and_unpack(j3["result"]["url"], "3.tar.zst");
  EXPECT_EQ(read_file(x / "c.txt"), "c");
}

// One regular file left of the selection is not packed: it gets a quick link, and
// the missing ones are not reported.
TEST_F(Share, ASingleFileGetsAQuickLink) {
  put("solo/唯一.txt", "only me");
  int status = 0;
  // One path is missing and one regular file remains, so the file is linked directly and the
  // missing path is not listed.
  Json r = post("/api/quick-share", {{"paths", {f("solo/gone.txt"), f("solo/唯一.txt")}}}, &status);
  ASSERT_EQ(status, 200) << r;
  EXPECT_EQ(r["packed"], false);
  EXPECT_EQ(r["items"], 1);
  EXPECT_FALSE(r.contains("missing"));
  EXPECT_EQ(r["name"], "唯一.txt");
  EXPECT_EQ(r["provider_id"], pid);
  net::ClientRequest req;
  req.url = r["url"];
  net::ClientResponse got = net::fetch(req);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "only me");
}

// Each bad selection must get 400 and its message: no paths, only blank strings, or paths that all
// no longer exist.
TEST_F(Share, Refusals) {
  struct Case {
    Json body;
    std::string msg;
  } cases[] = {
      {Json::object(), "请选择要分享的文件或文件夹"},
      {{{"paths", {"", "   "}}}, "请选择要分享的文件或文件夹"},
      {{{"paths", {f("nope/a"), f("nope/b")}}}, "所选内容都不在本机了"},
  };
  for (const auto& c : cases) {
    int status = 0;
    Json r = post("/api/quick-share", c.body, &status);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(r["error"], c.msg) << r;
  }
  put("p/a.txt", "a");
  put("p/b.txt", "b");
  int status = 0;
  // An unknown provider is refused before anything is packed, which leaves the share folder empty.
  Json r = post("/api/quick-share",
                {{"paths", {f("p/a.txt"), f("p/b.txt")}}, {"provider_id", "pvmissing"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(r["error"], "云存储配置不存在") << r;
  EXPECT_TRUE(share_folder_empty());
  // share-pack accepts an empty request and reports the same refusal as a failed job instead of a
  // 400.
  Json job = wait(post("/api/share-pack", Json::object()));
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["error"], "请选择要分享的文件或文件夹");
}

TEST_F(Share, SelfUsageAndSelfClean) {
  write_file(dir / "home" / "cache" / "c.bin", "cache!");
  int status = 0;
  Json u = get("/api/self-usage", &status);
  ASSERT_EQ(status, 200) << u;
  EXPECT_EQ(u["targets"]["cache"]["bytes"], 6);
  EXPECT_GT(u["targets"]["db"]["bytes"].get<std::int64_t>(), 0);

  // A non-numeric "days" is a 500, and the seeded cache file must still be there.
  Json bad = post("/api/self-clean", {{"days", "soon"}}, &status);
  EXPECT_EQ(status, 500) << bad;
  EXPECT_TRUE(fs::exists(dir / "home" / "cache" / "c.bin"));  // nothing removed

  // The empty part of "logs,,vacuum" is dropped and an empty "days" becomes 7; "cache" is not
  // chosen, so c.bin stays.
  Json r = post("/api/self-clean", {{"types", "logs,,vacuum"}, {"days", ""}}, &status);
  ASSERT_EQ(status, 200) << r;
  EXPECT_EQ(r["types"], (Json{"logs", "vacuum"}));
  EXPECT_EQ(r["days"], 7);
  EXPECT_TRUE(r["usage_after"].contains("targets"));
  EXPECT_TRUE(fs::exists(dir / "home" / "cache" / "c.bin"));

  // With no "types" the default set tmp, cache, logs applies; days -3 is echoed back, and the
  // 6-byte file just written is removed.
  r = post("/api/self-clean", {{"days", -3}}, &status);
  ASSERT_EQ(status, 200) << r;
  EXPECT_EQ(r["types"], (Json{"tmp", "cache", "logs"}));
  EXPECT_EQ(r["days"], -3);
  EXPECT_EQ(r["detail"]["cache"], (Json{{"bytes", 6}, {"files", 1}}));
  EXPECT_EQ(r["usage_after"]["targets"]["cache"]["bytes"], 0);
}

}  // namespace
