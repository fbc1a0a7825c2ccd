// The agent on a machine without a Secret Service (a server, a container, a desktop
// without a keyring): it runs, everything that needs no secret works, and what needs
// one refuses with the store's reason and stores nothing readable.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/agent_proc.h"
#include "support/fake_service.h"
#include "support/tempdir.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

constexpr const char* kStoreMissing = "系统凭据存储不可用：";
constexpr const char* kAccessKey = "AKIDnokeyring0123456789";
constexpr const char* kSecretKey = "SKnokeyringSECRET9876543210";

Json body_of(const net::ClientResponse& r) { return parse_json(r.body); }

Json wait_job(Running& a, const std::string& id) {
  for (int i = 0; i < 400; ++i) {
    Json j = body_of(call(a.port, "GET", "/api/jobs/" + id, a.token))["job"];
    if (j["state"] == "done" || j["state"] == "failed") return j;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "job " << id << " did not end";
  return Json::object();
}

// Every file under `dir` that holds `needle` as bytes.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> hits;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && read_file(e.path()).find(needle) != std::string::npos)
      hits.push_back(e.path().string());
  return hits;
}

}  // namespace

TEST(NoKeyring, AgentRunsAndOnlyWhatNeedsASecretRefuses) {
  FakeService svc;
  TempDir runtime;  // an XDG_RUNTIME_DIR without a bus socket in it
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    const char* reason;  // part of the store's message
  };
  const Case cases[] = {
      {"no session bus",
       {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"XDG_RUNTIME_DIR", runtime.str()}},
       "没有 D-Bus 会话总线"},
      {"a bus address whose socket is gone",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "gone").string()},
        {"DISPLAY", std::nullopt}},
       "Secret Service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path data = dir / "data", tree = dir / "tree";
    write_file(tree / "docs/report.pdf", "12345");
    write_file(tree / "docs/notes.docx", "abc");
    Running a = start_agent(data.string(), "test-token-0123456789", c.env);
    ASSERT_GT(a.port, 0) << a.proc->err();
    EXPECT_EQ(a.start_line["ok"], true);
    EXPECT_EQ(a.start_line["version"], "0.3.1");

    auto st = call(a.port, "GET", "/api/status", a.token);
    ASSERT_EQ(st.status, 200) << st.body;
    EXPECT_EQ(body_of(st)["drive"]["running"], false) << st.body;

    // The drive: refused with the store's reason, which the log also holds.
    auto drive = call(a.port, "POST", "/api/drive/start", a.token, "{}");
    EXPECT_EQ(drive.status, 400) << drive.body;
    std::string why = body_of(drive).value("error", "");
    EXPECT_EQ(why.rfind(kStoreMissing, 0), 0u) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_NE(read_file(data / "logs" / "agent.log").find("drive start: " + why),
              std::string::npos);

    // What needs no secret works: configuration, scan, index, search, browse, jobs.
    auto cfg = call(a.port, "POST", "/api/config", a.token,
                    dump(Json{{"roots", {tree.string()}}, {"device_name", "无密钥环"}}));
    ASSERT_EQ(cfg.status, 200) << cfg.body;
    auto scan = call(a.port, "POST", "/api/scan", a.token, "{}");
    ASSERT_EQ(scan.status, 200) << scan.body;
    EXPECT_EQ(wait_job(a, body_of(scan)["job_id"])["state"], "done");
    EXPECT_EQ(body_of(call(a.port, "GET", "/api/status", a.token))["counts"]["files"], 2);
    Json found = body_of(call(a.port, "GET", "/api/files?q=report", a.token));
    ASSERT_EQ(found["entries"].size(), 1u) << found;
    Json browse = body_of(call(a.port, "GET", "/api/browse?path=" + tree.string(), a.token));
    EXPECT_EQ(browse["ok"], true) << browse;

    // A provider with keys: refused with the same reason, nothing stored.
    auto prov = call(a.port, "POST", "/api/providers", a.token,
                     dump(Json{{"label", "S3"},
                               {"endpoint", "http://127.0.0.1:9"},
                               {"bucket", "b"},
                               {"access_key", kAccessKey},
                               {"secret_key", kSecretKey}}));
    EXPECT_EQ(prov.status, 400) << prov.body;
    EXPECT_EQ(body_of(prov)["error"], why);
    EXPECT_EQ(body_of(call(a.port, "GET", "/api/providers", a.token))["providers"],
              Json::array());

    // A login that the service accepts: its token cannot be kept, so it is not.
    Json before = load_json(data / "config.json");
    auto login = call(a.port, "POST", "/api/login", a.token,
                      dump(Json{{"server", svc.url()}, {"email", "u@x"}, {"password", "pw"}}));
    EXPECT_EQ(login.status, 400) << login.body;
    EXPECT_EQ(body_of(login)["error"], why);
    Json after = load_json(data / "config.json");
    EXPECT_EQ(after["token"], "");
    EXPECT_EQ(after["server"], before["server"]);
    EXPECT_EQ(after["user"], Json::object());
    EXPECT_EQ(body_of(call(a.port, "GET", "/api/status", a.token))["logged_in"], false);

    a.proc->signal(SIGTERM);
    EXPECT_EQ(a.proc->wait(20), 0) << a.proc->err();
    for (const std::string& secret : {std::string(kAccessKey), std::string(kSecretKey)})
      EXPECT_EQ(files_holding(data, secret), std::vector<std::string>{}) << secret;
    Json state = svc.state();  // kept: a range over a temporary's items would dangle
    for (auto& [token, email] : state["tokens"].items())
      EXPECT_EQ(files_holding(data, token), std::vector<std::string>{}) << token;
    svc.reset();
  }
}
