// Scans as the desktop UI runs them: POST /api/scan, the job's record, the keys the
// scan leaves in the status and the configuration, the sync of a logged-in agent, and
// the one-time document rescan at start.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "remote/api.h"
#include "support/agent_proc.h"
#include "support/fake_service.h"
#include "support/tempdir.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

class ScanApi : public ::testing::Test {
 protected:
  Running start(const std::map<std::string, std::optional<std::string>>& env = {}) {
    return start_agent(data.string(), "test-token-0123456789", env);
  }
  static void stop(Running& a) {
    a.proc->signal(SIGTERM);
    EXPECT_EQ(a.proc->wait(20), 0);
  }
  static Json post(Running& a, const std::string& route, const Json& body) {
    auto r = call(a.port, "POST", route, a.token, dump(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body);
  }
  static Json get(Running& a, const std::string& route) { return parse_json(call(a.port, "GET", route, a.token).body); }
  // The job's record once it has ended.
  static Json wait_job(Running& a, const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      Json j = get(a, "/api/jobs/" + id)["job"];
      if (j["state"] == "done" || j["state"] == "failed") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return Json::object();
  }
  Json saved() { return load_json(data / "config.json"); }
  void write_config(const Json& c) {
    fs::create_directories(data);
    save_json(data / "config.json", c);
  }

  TempDir dir;
  fs::path data = dir / "data";
  fs::path tree = dir / "tree";
};

}  // namespace

TEST_F(ScanApi, ScanJobAndTheKeysItLeaves) {
  write_file(tree / "docs/report.pdf", "12345");
  write_file(tree / "docs/notes.txt", "x");
  write_file(tree / "music/a.mp3", "123");
  Running a = start();

  // Nothing configured and nothing asked for: the job fails with the reason.
  Json failed = wait_job(a, post(a, "/api/scan", Json::object())["job_id"]);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"], "没有可扫描的目录，请先添加目录");
  EXPECT_FALSE(saved().contains("last_scan"));

  Json job = wait_job(a, post(a, "/api/scan", Json{{"roots", {tree.string()}}})["job_id"]);
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["kind"], "scan");
  Json res = job["result"];
  EXPECT_EQ(res["dirs"], 2);
  EXPECT_EQ(res["files"], 2);
  EXPECT_EQ(res["skip"], 1);
  EXPECT_EQ(res["bytes"], 8);
  EXPECT_EQ(res["roots"], (Json{{{"path", tree.string()}, {"label", "tree"}}}));
  EXPECT_EQ(res["server_synced"], false);

  // The end of the scan is in the file and in what the agent shows, at once.
  Json c = saved();
  ASSERT_TRUE(c["last_scan"].is_number_integer());
  Json st = get(a, "/api/status");
  EXPECT_EQ(st["last_scan"], c["last_scan"]);
  EXPECT_EQ(st["last_sync_error"], "");
  EXPECT_EQ(st["scanning"], false);
  EXPECT_EQ(st["counts"]["files"], 2);
  Json pc = get(a, "/api/config");
  EXPECT_EQ(pc["last_scan"], c["last_scan"]);
  EXPECT_EQ(pc["last_roots"], res["roots"]);

  // A later configuration change by the agent keeps them.
  post(a, "/api/config", Json{{"device_name", "新名字"}});
  c = saved();
  EXPECT_EQ(c["device_name"], "新名字");
  EXPECT_EQ(c["last_roots"], res["roots"]);
  EXPECT_EQ(get(a, "/api/config")["last_scan"], st["last_scan"]);
  stop(a);
}

// Installed applications come from the Windows registry; elsewhere there are none.
TEST_F(ScanApi, NoInstalledApplicationsOffWindows) {
  Running a = start();
  auto r = call(a.port, "GET", "/api/apps", a.token);
  EXPECT_EQ(r.status, 200) << r.body;
  Json body = parse_json(r.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["apps"], Json::array());
  EXPECT_EQ(body.size(), 2u) << body;
  stop(a);
}

TEST_F(ScanApi, FullScanIsTheHomeFolder) {
  fs::path home = dir / "userhome";
  write_file(home / "film.mkv", "x");
  write_file(home / ".cache/hidden.pdf", "x");
  Running a = start({{"HOME", home.string()}});
  Json job = wait_job(a, post(a, "/api/scan", Json{{"full", true}})["job_id"]);
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["result"]["roots"], (Json{{{"path", home.string()}, {"label", "我的文件"}}}));
  EXPECT_EQ(job["result"]["files"], 1);
  stop(a);
}

TEST_F(ScanApi, LoggedInAgentSyncsTheScan) {
  FakeService svc;
  remote::Api login(svc.url(), "", "pc00112233aabbccdd");
  login.login("u@x", "pw", Json{{"id", "pc00112233aabbccdd"}, {"name", "t"}, {"type", "pc"}, {"os", "Linux"}});
  // A token as an earlier version stored it (readable) is used as it is.
  write_config(Json{{"device_id", "pc00112233aabbccdd"},
                    {"server", svc.url()},
                    {"token", login.token},
                    {"user", {{"email", "u@x"}}},
                    {"roots", {{{"path", tree.string()}, {"label", "资料"}}}}});
  write_file(tree / "a.pdf", "x");
  write_file(tree / "sub/b.zip", "xy");
  Running a = start();
  Json job = wait_job(a, post(a, "/api/scan", Json::object())["job_id"]);
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["result"]["server_synced"], true);
  EXPECT_EQ(job["result"]["server_entries"], 3);

  Json syncs = svc.state()["syncs"];
  ASSERT_EQ(syncs.size(), 1u);
  Json s = syncs.begin().value();
  EXPECT_EQ(s["device_id"], "pc00112233aabbccdd");
  EXPECT_EQ(s["finished"], true);
  EXPECT_EQ(s["roots"], (Json{{{"path", tree.string()}, {"label", "资料"}}}));
  EXPECT_EQ(s["entries"].size(), 3u);
  EXPECT_EQ(get(a, "/api/status")["last_sync_error"], "");

  // The service going away is reported, and the index is still complete.
  svc.script(Json{{"path", "/api/sync/entries"}, {"status", 502}, {"body", "<html>bad gateway</html>"}});
  job = wait_job(a, post(a, "/api/scan", Json::object())["job_id"]);
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["result"]["sync_error"], "请求失败 (502)");
  EXPECT_EQ(get(a, "/api/status")["last_sync_error"], "请求失败 (502)");
  EXPECT_EQ(get(a, "/api/status")["counts"]["files"], 2);
  stop(a);
}

TEST_F(ScanApi, DocumentRescanOnceAfterAnOldScan) {
  write_file(tree / "report.docx", "x");
  write_file(tree / "a.pdf", "x");
  // An index made by a version that scanned no office documents: a scan was done, the
  // roots exist, and no office file is indexed.
  write_config(Json{{"roots", {tree.string()}}, {"last_scan", 1700000000}, {"exts", {".pdf"}}});
  Running a = start();
  Json jobs = get(a, "/api/jobs")["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["kind"], "scan");
  EXPECT_EQ(saved()["doc_backfill"], true);
  Json job = wait_job(a, jobs[0]["id"]);
  EXPECT_EQ(job["state"], "done");
  EXPECT_EQ(job["result"]["files"], 2);  // the office merge brought .docx into the list
  stop(a);

  Running b = start();
  EXPECT_EQ(get(b, "/api/jobs")["jobs"], Json::array());
  stop(b);
  EXPECT_NE(read_file(data / "logs/agent.log").find("doc backfill queued for 1 root(s)"), std::string::npos);
}

TEST_F(ScanApi, NoDocumentRescanWhenOfficeFilesAreIndexed) {
  write_file(tree / "report.docx", "x");
  write_config(Json{{"roots", {tree.string()}}});
  Running a = start();
  EXPECT_EQ(get(a, "/api/jobs")["jobs"], Json::array());  // nothing was ever scanned
  ASSERT_EQ(wait_job(a, post(a, "/api/scan", Json::object())["job_id"])["state"], "done");
  stop(a);

  Running b = start();
  EXPECT_EQ(get(b, "/api/jobs")["jobs"], Json::array());
  EXPECT_FALSE(saved().contains("doc_backfill"));
  stop(b);
}
