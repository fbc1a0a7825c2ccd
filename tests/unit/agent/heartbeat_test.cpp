// The heartbeat against the fake service, on a schedule scaled down so that
// minutes of behaviour take seconds: pings, task fetches, refused tokens,
// back-off, service tasks.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "net/http_client.h"
#include "s3/s3.h"
#include "support/fake_service.h"
#include "support/fake_windows.h"
#include "support/needs.h"
#include "support/s3_peer.h"
#include "support/tempdir.h"
#include "util/home.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace std::chrono_literals;

namespace {

// Production numbers times 1/20: tick 150 ms, ping 2.25 s, refused 6 s,
// back-off 0.5 s per failure from the third, capped at 3 s.
const BeatSchedule kFast = BeatSchedule{}.scaled(0.05);

class Heartbeat : public ::testing::Test {
 protected:
  void start_agent(Sys& s) {
    a = std::make_unique<Agent>(s);
    a->set_beat_schedule(kFast);
    a->start();
  }
  void login() { a->login(svc.url(), "u@x", "pw"); }
  // Arrival times (ms) of the requests to `path`, oldest first.
  std::vector<std::int64_t> times(const std::string& path) {
    std::vector<std::int64_t> out;
    for (const Json& r : svc.requests())
      if (r["path"] == path) out.push_back(r["at"]);
    return out;
  }
  // Waits until `pred` holds, for at most `limit`.
  template <typename F>
  bool until(F pred, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
  Json done() { return svc.state()["done"]; }

  test::TempDir dir;
  test::ScopedEnv home{"MW_HOME", dir.str().c_str()};
  FakeWindows sys;
  test::FakeService svc;
  std::unique_ptr<Agent> a;
};

const char* const kTasks = "/api/agent/tasks";
const char* const kPing = "/api/device/ping";

TEST(BeatScheduleTest, ProductionNumbersAndBackoff) {
  BeatSchedule s;
  EXPECT_EQ(s.tick, 3s);
  EXPECT_EQ(s.ping, 45s);
  EXPECT_EQ(s.refused, 120s);
  std::vector<std::chrono::milliseconds> got;
  for (int n = 1; n <= 7; ++n) got.push_back(s.backoff(n));
  EXPECT_EQ(got, (std::vector<std::chrono::milliseconds>{0s, 0s, 30s, 40s, 50s, 60s, 60s}));
  EXPECT_EQ(s.scaled(0.05).backoff(3), 1500ms);
}

TEST_F(Heartbeat, SilentWhileLoggedOutThenPingsAtOnceAndFetchesEveryTick) {
  start_agent(sys);
  std::this_thread::sleep_for(kFast.tick * 5);
  EXPECT_EQ(svc.requests().size(), 0u);

  login();
  ASSERT_TRUE(until([&] { return times(kPing).size() >= 3; }));
  std::vector<std::int64_t> pings = times(kPing), fetches = times(kTasks);
  // The first ping comes on the first tick, before any task fetch.
  ASSERT_FALSE(fetches.empty());
  EXPECT_LE(pings[0], fetches[0]);
  // Pings never come closer than the ping interval; tasks are fetched on the
  // ticks between them.
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GE(pings[i] - pings[i - 1], kFast.ping.count()) << i;
    std::size_t between = 0;
    for (std::int64_t f : fetches) between += f > pings[i - 1] && f < pings[i];
    EXPECT_GE(between, 3u) << i;
  }
  // Logged out again: silence.
  a->logout();
  std::this_thread::sleep_for(kFast.tick * 2);
  std::size_t n = svc.requests().size();
  std::this_thread::sleep_for(kFast.tick * 5);
  EXPECT_EQ(svc.requests().size(), n);
}

TEST_F(Heartbeat, TokenTheStoreCannotGiveBackIdlesUntilTheNextLogin) {
  test::write_file(
      dir / "config.json",
      Json{{"server", svc.url()}, {"token", "dpapi:AAAAnot-a-blob"}, {"user", {{"email", "u@x"}}}}
          .dump());
  start_agent(sys);
  std::this_thread::sleep_for(kFast.tick * 6);
  EXPECT_EQ(svc.requests().size(), 0u);
  EXPECT_EQ(a->status()["logged_in"], false);
  // The heartbeat is still there: a login brings the pings back.
  login();
  EXPECT_TRUE(until([&] { return !times(kPing).empty(); }));
}

TEST_F(Heartbeat, RefusedTokenPausesAndIsKept) {
  start_agent(sys);
  login();
  ASSERT_TRUE(until([&] { return !times(kTasks).empty(); }));
  svc.script({{"path", kTasks},
              {"status", 401},
              {"json", {{"ok", false}, {"error", "expired"}}},
              {"times", 1}});
  ASSERT_TRUE(until([&] { return a->status()["auth_error"] == "登录已失效，请重新登录"; }));
  std::size_t refused_at = times(kTasks).size();
  Json st = a->status();
  EXPECT_EQ(st["logged_in"], true);
  EXPECT_FALSE(a->api()->token.empty());
  // Nothing goes out during the pause; then the next tick succeeds and clears
  // the note.
  std::this_thread::sleep_for(kFast.refused / 2);
  EXPECT_EQ(times(kTasks).size(), refused_at);
  ASSERT_TRUE(until([&] { return a->status()["auth_error"] == ""; }));
  std::vector<std::int64_t> t = times(kTasks);
  EXPECT_GE(t[refused_at] - t[refused_at - 1], kFast.refused.count());
}

TEST_F(Heartbeat, ThirdFailureInARowBacksOffAndASuccessResetsTheCount) {
  start_agent(sys);
  login();
  ASSERT_TRUE(until([&] { return !times(kTasks).empty(); }));
  std::size_t base = times(kTasks).size();
  // Two failures, a success, three failures (one of them garbage), then
  // success.
  svc.script({{"path", kTasks}, {"status", 500}, {"times", 2}});
  svc.script({{"path", kTasks}, {"json", {{"ok", true}, {"tasks", Json::array()}}}, {"times", 1}});
  svc.script({{"path", kTasks}, {"status", 502}, {"body", "<html>bad gateway"}, {"times", 1}});
  svc.script({{"path", kTasks}, {"body", "not json at all"}, {"times", 1}});
  svc.script({{"path", kTasks}, {"status", 500}, {"times", 1}});
  ASSERT_TRUE(until([&] { return times(kTasks).size() >= base + 8; }));
  std::vector<std::int64_t> t = times(kTasks);
  auto gap = [&](std::size_t i) { return t[base + i] - t[base + i - 1]; };
  const std::int64_t pause = kFast.backoff(3).count();
  // After the second failure and after the success: the plain tick only.
  EXPECT_LT(gap(2), pause);
  EXPECT_LT(gap(3), pause);
  EXPECT_LT(gap(5), pause);  // the second failure of the new run
  // After the third failure in a row: the back-off, then the tick.
  EXPECT_GE(gap(6), pause + kFast.tick.count());
  EXPECT_LT(gap(7), pause);  // a success reset the count
  EXPECT_EQ(a->status()["auth_error"], "");
}

TEST_F(Heartbeat, TasksRunInOrderAndFailuresAreReportedCut) {
  start_agent(sys);
  login();
  std::string long_kind(400, 'k');
  svc.add_tasks(Json::array({
      {{"id", "t1"}, {"kind", "download"}, {"payload", {{"path", "C:\\x.txt"}}}},
      {{"id", "t2"}, {"kind", long_kind}},
      {{"id", "t3"}, {"kind", "upload"}, {"payload", {{"path", "C:\\not\\indexed.txt"}}}},
      {{"id", "t4"}},
      "garbage",
  }));
  ASSERT_TRUE(until([&] { return done().size() >= 4; }));
  Json d = done();
  std::vector<std::string> ids;
  for (const Json& x : d) ids.push_back(x["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
  EXPECT_EQ(d[0]["status"], "failed");
  EXPECT_EQ(d[0]["error"], "不支持的任务类型：download");
  std::string cut = d[1]["error"];
  EXPECT_EQ(cut, u8cut("不支持的任务类型：" + long_kind, 300));
  EXPECT_EQ(cut.size(), 9u * 3 + 291u);  // 300 characters: 9 Chinese, 291 ASCII
  EXPECT_EQ(d[2]["error"], "文件不存在");
  EXPECT_EQ(d[3]["error"], "不支持的任务类型：");
  EXPECT_EQ(a->status()["task_note"], "");
}

TEST_F(Heartbeat, ThousandsOfTasksNeitherBlockTheStatusNorTheStop) {
  start_agent(sys);
  login();
  Json many = Json::array();
  for (int i = 0; i < 3000; ++i)
    many.push_back({{"id", "n" + std::to_string(i)}, {"kind", "noop"}});
  svc.add_tasks(many);
  ASSERT_TRUE(until([&] { return done().size() >= 20; }));
  EXPECT_EQ(a->status()["logged_in"], true);
  auto t0 = std::chrono::steady_clock::now();
  a->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_LT(done().size(),
            3000u);  // the stop ended the run, not the end of the list
}

TEST_F(Heartbeat, StopWakesTheLongWaits) {
  a = std::make_unique<Agent>(sys);
  a->start();  // production schedule
  login();
  svc.script({{"path", kTasks}, {"status", 401}});
  ASSERT_TRUE(until([&] { return a->status()["auth_error"] != ""; }, 30s));
  // Now inside the 120-second pause.
  auto t0 = std::chrono::steady_clock::now();
  a->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// Upload tasks need real files, so this one runs on the real system with the
// keyring.
class UploadTask : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv home{"MW_HOME", (dir / "home").c_str()};
};

TEST_F(UploadTask, IndexedFileIsUploadedAndLinkedAnythingElseIsRefused) {
  MW_NEED_KEYRING();
  test::FakeService svc;
  test::S3Peer peer;
  Agent a;
  a.set_beat_schedule(kFast);
  std::string pid = a.savep(Json{{"label", "A"},
                                 {"endpoint", peer.endpoint()},
                                 {"bucket", "testbucket"},
                                 {"access_key", peer.key()},
                                 {"secret_key", peer.secret()}})
                        .id;
  fs::path f = dir / "files" / "共享.txt";
  test::write_file(f, "task bytes");
  fs::path stray = dir / "files" / "stray.txt";
  test::write_file(stray, "not indexed");
  a.db().put({Json{{"path", f.string()}, {"size", 10}},
              Json{{"path", (dir / "files").string()}, {"is_dir", true}}});
  a.start();
  a.login(svc.url(), "u@x", "pw");
  // The report of the first task is held back a while, so the note can be seen.
  svc.script(
      {{"path", "/api/tasks/u1/done"}, {"delay_ms", 1500}, {"times", 1}, {"json", {{"ok", true}}}});
  std::int64_t before = now();
  svc.add_tasks(Json::array(
      {{{"id", "u1"}, {"kind", "upload"}, {"payload", {{"path", f.string()}, {"file_id", "F1"}}}},
       {{"id", "u2"}, {"kind", "upload"}, {"payload", {{"path", stray.string()}}}},
       {{"id", "u3"}, {"kind", "upload"}, {"payload", {{"path", (dir / "files").string()}}}},
       {{"id", "u4"}, {"kind", "upload"}, {"payload", {{"path", "/etc/hostname"}}}}}));
  bool noted = false;
  for (int i = 0; i < 1000 && svc.state()["done"].size() < 3; ++i) {
    noted = noted || a.status()["task_note"] == "处理请求 upload";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(noted);
  Json d = svc.state()["done"];
  ASSERT_EQ(d.size(), 3u) << d;  // u1's report went to the delayed rule, not the state
  for (const Json& x : d) EXPECT_EQ(x["error"], "文件不存在") << x;

  Json reqs = svc.requests();
  Json report;
  for (const Json& r : reqs)
    if (r["path"] == "/api/tasks/u1/done") report = r["json"];
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["status"], "done");
  Json res = report["result"];
  EXPECT_EQ(res["file_id"], "F1");
  EXPECT_EQ(res["provider_id"], pid);
  EXPECT_GE(res["expires_at"].get<std::int64_t>(), before + 518400);
  EXPECT_LE(res["expires_at"].get<std::int64_t>(), now() + 518400);
  net::ClientRequest rq;
  rq.url = res["url"];
  net::ClientResponse got = net::fetch(rq);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "task bytes");
  // Nothing else went up.
  S3 b(Json{{"endpoint", peer.endpoint()},
            {"bucket", "testbucket"},
            {"access_key", peer.key()},
            {"secret_key", peer.secret()}});
  EXPECT_THROW(b.head(ops::key(stray.string(), "_marrowick/links")), S3Error);
  a.stop();
}

}  // namespace
