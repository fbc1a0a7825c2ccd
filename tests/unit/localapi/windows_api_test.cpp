// The agent on a fake Windows, driven through its local API as the desktop UI
// drives it: installed applications from the registry, the WebDAV client repair
// with each of its answers, and the drive's own mapping from start to stop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "agent/agent.h"
#include "drive/winclient.h"
#include "localapi/api.h"
#include "support/agent_proc.h"
#include "support/fake_windows.h"
#include "support/tempdir.h"
#include "util/files.h"
#include "util/json.h"

namespace mw::test {
namespace {

namespace fs = std::filesystem;

// The agent reads this through MW_LOCAL_TOKEN, and every call to the API sends it.
constexpr const char* kToken = "test-token-0123456789";
const std::string kSys32 = "C:\\Windows\\System32\\";
const std::string kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char* const kRestartMsg =
    "WebDAV 组件已启用，但 Windows "
    "需要重启后才会生效。请重启电脑，再打开麦洛维点击“挂载为网络盘”";

// Builds the reply of an sc.exe query, with a STATE line that ends in the given name. The number
// before the name stays as written.
FakeWindows::Reply state(const std::string& s) {
  return FakeWindows::Reply(0, "        STATE              : 4  " + s + "\n");
}

// Polls up to 1000 times at 10 ms, about ten seconds, and then checks once more so that success at
// the last moment still counts.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class WindowsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shortens the client's waits to 1% so the repair cases finish quickly. TearDown sets the
    // scale back to 1.0 for later tests.
    winclient::set_wait_scale(0.01);
    win.set_env("MW_LOCAL_TOKEN", kToken);
    win.set_env("PUBLIC", (dir / "pub").string());
    win.set_drives("C");
  }
  void TearDown() override {
    // The API holds the agent it was built with, so the API goes first, then the agent is stopped
    // and destroyed.
    api.reset();
    if (agent) agent->stop();
    agent.reset();
    winclient::set_wait_scale(1.0);
  }
  // The agent and its API, as the entry starts them.
  void launch() {
    agent = std::make_unique<Agent>(win);
    agent->start();
    api = std::make_unique<local::Api>(*agent, 0);
    api->start();
  }
  net::ClientResponse ask(const std::string& method, const std::string& route) {
    // POST requests carry an empty JSON object as their body; other methods send none.
    return call(api->port(), method, route, kToken, method == "POST" ? "{}" : "");
  }
  // Scripts the four system queries that the repair and mount checks read. WebClient's state is as
  // given; MRxDAV runs, WebClient starts automatically and BasicAuthLevel is 0x2.
  void services(const std::string& webclient) {
    win.script({kSys32 + "sc.exe", "query", "WebClient"}, state(webclient));
    win.script({kSys32 + "sc.exe", "query", "MRxDAV"}, state("RUNNING"));
    win.script({kSys32 + "sc.exe", "qc", "WebClient"},
               FakeWindows::Reply(0, "START_TYPE : 2   AUTO_START\n"));
    win.script({kSys32 + "reg.exe", "query",
                "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters", "/v",
                "BasicAuthLevel"},
               FakeWindows::Reply(0, "\r\n    BasicAuthLevel    REG_DWORD    0x2\r\n"));
  }
  std::string agent_log() { return read_file(dir / "logs" / "agent.log"); }

  TempDir dir;
  ScopedEnv home{"MW_HOME", dir.str().c_str()};
  FakeWindows win;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<local::Api> api;
};

// Entries come from the 64-bit and 32-bit views and from both hives. The one marked
// SystemComponent is expected to be left out even though its folder exists, so three apps remain.
// The folders come from DisplayIcon with its ",0" index, from InstallLocation, and from the quoted
// program in UninstallString.
TEST_F(WindowsApi, AppsListTheRegistrysEntriesOfBothViews) {
  fs::path editor = dir / "apps" / "Editor";
  fs::path viewer = dir / "apps" / "Viewer";
  write_file(editor / "editor.exe", "x");
  write_file(viewer / "viewer.exe", "x");
  fs::path notes = dir / "apps" / "Notes";
  write_file(notes / "uninst.exe", "x");
  win.set_reg(Hive::LocalMachine, kUninstall + "\\Editor", "DisplayName", "Editor",
              RegView::View64);
  win.set_reg(Hive::LocalMachine, kUninstall + "\\Editor", "Publisher", "Tools Inc",
              RegView::View64);
  win.set_reg(Hive::LocalMachine, kUninstall + "\\Editor", "DisplayIcon",
              (editor / "editor.exe").string() + ",0", RegView::View64);
  win.set_reg(Hive::LocalMachine, kUninstall + "\\Viewer", "DisplayName", "Viewer",
              RegView::View32);
  win.set_reg(Hive::LocalMachine, kUninstall + "\\Viewer", "DisplayVersion", "2.1",
              RegView::View32);
  win.set_reg(Hive::LocalMachine, kUninstall + "\\Viewer", "InstallLocation", viewer.string(),
              RegView::View32);
  win.set_reg(Hive::CurrentUser, kUninstall + "\\Notes", "DisplayName", "Notes");
  win.set_reg(Hive::CurrentUser, kUninstall + "\\Notes", "UninstallString",
              "\"" + (notes / "uninst.exe").string() + "\" /S");
  win.set_reg(Hive::LocalMachine, kUninstall + "\\Hidden", "DisplayName", "Runtime");
  win.set_reg(Hive::LocalMachine, kUninstall + "\\Hidden", "SystemComponent", "1");
  win.set_reg(Hive::LocalMachine, kUninstall + "\\Hidden", "InstallLocation", editor.string());
  launch();
  auto r = ask("GET", "/api/apps");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = parse_json(r.body);
  EXPECT_EQ(body["ok"], true);
  std::map<std::string, Json> by_name;
  for (const Json& a : body["apps"]) by_name[a["name"]] = a;
  ASSERT_EQ(by_name.size(), 3u) << body;
  EXPECT_EQ(by_name["Editor"]["publisher"], "Tools Inc");
  EXPECT_EQ(by_name["Viewer"]["version"], "2.1");
  ASSERT_EQ(by_name["Editor"]["dirs"].size(), 1u) << body;
  ASSERT_EQ(by_name["Viewer"]["dirs"].size(), 1u) << body;
  // Paths are compared in the form native gives them for this Sys.
  EXPECT_EQ(by_name["Editor"]["dirs"][0]["path"], native(editor.string(), win));
  EXPECT_EQ(by_name["Viewer"]["dirs"][0]["path"], native(viewer.string(), win));
  ASSERT_EQ(by_name["Notes"]["dirs"].size(), 1u) << body;
  EXPECT_EQ(by_name["Notes"]["dirs"][0]["path"], native(notes.string(), win));
}

// A file manager that cannot be started is the system's failure: the frame's 500 with
// the system's own words, not a refusal of the request.
TEST_F(WindowsApi, RevealThatCannotStartTheFileManagerIsTheSystemsError) {
  // The script is keyed on "C:\\Users", so revealing the missing path is expected to start the
  // file manager on that folder.
  win.script({"C:\\Windows\\explorer.exe", "C:\\Users"},
             FakeWindows::Reply::fails_to_start("Access is denied."));
  launch();
  auto r = call(api->port(), "POST", "/api/reveal", kToken, R"({"path": "C:\\Users\\x\\gone"})");
  EXPECT_EQ(r.status, 500) << r.body;
  Json body = parse_json(r.body);
  EXPECT_EQ(body["ok"], false);
  // The frame puts its own prefix before the system's words.
  EXPECT_EQ(body["error"], "本地服务异常：Access is denied.");
}

TEST_F(WindowsApi, RepairAnswersEachOutcomeAsTheFrameDoes) {
  launch();
  // What the elevated child leaves: a result file's bytes (none: nothing
  // written) and its exit code; the services as the parent then finds them.
  struct Case {
    const char* what;
    int code;
    std::optional<std::string> result;
    bool healthy;
    int status;
    std::string answer;  // the error's start, or the answer as JSON
  } cases[] = {
      {"refused at the prompt", -1223, std::nullopt, false, 400,
       "已取消管理员授权。修复需要一次管理员权限，请重试并在系统弹窗中选择“是”"
       "。"},
      {"refused by the system", -5, std::nullopt, false, 400,
       "系统拒绝了管理员授权。请确认当前账号可以提升权限，或联系电脑管理员。"},
      {"no program", -2, std::nullopt, false, 400, "找不到修复程序。请重新安装麦洛维后再试。"},
      {"timed out", -998, std::nullopt, false, 400,
       "修复等待超时（7 "
       "分钟）。请检查任务栏是否有待处理的管理员授权窗口，处理后重试。"},
      {"wait failed", -997, std::nullopt, false, 400,
       "无法启动管理员修复进程（错误 997）。请重启电脑后重试。"},
      {"restart, no result", 3, std::nullopt, false, 400, kRestartMsg},
      {"no result, healthy", 2, std::nullopt, true, 200,
       R"({"ok":true,"repaired":true,"restart":false,"service":"RUNNING","mrxdav":"RUNNING",)"
       R"("feature":"","basic":2})"},
      {"no result, not healthy", 2, "[1, 2]", false, 400, "自动修复没有完成。\n"},
      {"result ok", 0, R"({"ok": true, "service": "RUNNING", "feature": "BuiltIn", "basic": 2})",
       true, 200,
       R"({"ok":true,"repaired":true,"restart":false,"service":"RUNNING","mrxdav":"",)"
       R"("feature":"BuiltIn","basic":2})"},
      {"result asks for a restart", 3, R"({"ok": false, "feature": "EnablePending"})", false, 400,
       kRestartMsg},
      {"result failed", 2, R"({"ok": false, "errors": ["写入失败"]})", false, 400,
       "修复没有完全成功。\n写入失败\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win.on_elevate([&c](const FakeWindows::Elevation& e) {
      // The second quoted value of the parameter text is the result file.
      std::size_t q = e.args.find("--repair-out \"") + 14;
      std::string out = e.args.substr(q, e.args.find('"', q) - q);
      // nullopt writes nothing, so the agent sees the case where the result file is missing.
      if (c.result) write_file(fs::path(out), *c.result);
      return c.code;
    });
    if (c.healthy) {
      services("RUNNING");
    } else {
      services("STOPPED");
    }
    auto r = ask("POST", "/api/drive/repair");
    EXPECT_EQ(r.status, c.status) << r.body;
    Json body = parse_json(r.body);
    if (c.status == 200) {
      Json want = parse_json(c.answer);
      for (auto& [k, v] : want.items()) EXPECT_EQ(body[k], v) << k;
      // The answer must hold every expected key with its value and no keys beyond them.
      EXPECT_EQ(body.size(), want.size()) << body;
    } else {
      EXPECT_EQ(body["ok"], false);
      // rfind at position 0 tests for a prefix, so details after the expected text are allowed.
      EXPECT_EQ(body["error"].get<std::string>().rfind(c.answer, 0), 0u) << body;
    }
  }
  // Every case must have asked for elevation exactly once.
  EXPECT_EQ(win.elevations().size(), std::size(cases));
}

TEST_F(WindowsApi, AutoMountMapsAtStartAndTheStopRemovesOnlyItsOwnMapping) {
  services("RUNNING");
  win.script({kSys32 + "net.exe", "use", "Z:", "/delete", "/y"}, FakeWindows::Reply(0));
  auto deletes = [this] {
    int n = 0;
    // Counts exact matches of the delete command's full line.
    for (const auto& l : win.command_lines()) n += l == kSys32 + "net.exe use Z: /delete /y";
    return n;
  };
  auto mounted = [this] {
    std::string log = agent_log();
    int n = 0;
    // Counts every mount line in the log, since the second start adds to the same file.
    for (std::size_t at = log.find("dav: mounted Z:"); at != std::string::npos;
         at = log.find("dav: mounted Z:", at + 1))
      ++n;
    return n;
  };
  // drive_auto in the config makes the agent map the letter as it starts.
  write_file(dir / "config.json", R"({"drive_auto": true})");
  launch();
  ASSERT_TRUE(eventually([&] { return mounted() == 1; })) << agent_log();
  EXPECT_EQ(agent->cfg()["drive_letter"], "Z:");
  ASSERT_EQ(win.maps().size(), 1u);
  int port = parse_json(ask("GET", "/api/drive").body)["port"].get<int>();
  // The mapping must point at the agent's own drive port, under /dav/.
  EXPECT_EQ(win.maps()[0].remote, "http://127.0.0.1:" + std::to_string(port) + "/dav/");
  api.reset();
  agent->stop();
  // Stopping the agent deletes its mapping exactly once and frees the letter.
  EXPECT_EQ(deletes(), 1);
  EXPECT_FALSE(win.net_remote("Z:"));

  // Another program has mapped the letter since: the stop leaves it alone.
  agent.reset();
  agent = std::make_unique<Agent>(win);
  agent->start();
  ASSERT_TRUE(eventually([&] { return mounted() == 2; })) << agent_log();
  ASSERT_EQ(win.maps().size(), 2u);
  // The letter now names a remote that is not the agent's, so the stop must issue no delete and
  // leave it in place.
  win.set_remote("Z:", "\\\\nas\\dav");
  agent->stop();
  EXPECT_EQ(deletes(), 1);
  EXPECT_EQ(win.net_remote("Z:"), "\\\\nas\\dav");
}

}  // namespace
}  // namespace mw::test
