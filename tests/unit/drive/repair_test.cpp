// The WebDAV client repair on a fake Windows: the elevated child's steps and result
// file, and the parent that starts it, reads what it wrote and explains failures.
#include "drive/repair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "util/errors.h"
#include "windows_fixture.h"

namespace mw::test {
namespace {

namespace fs = std::filesystem;

using Repair = WinDriveTest;

// Tests run the WebDAV client repair from both sides against a scripted FakeWindows. repair_child
// runs reg.exe, sc.exe and dism.exe steps, then writes a JSON result and a log into a folder it
// checks first, and returns a status. Drive::repair in the parent picks that folder and starts
// itself elevated with quoted --repair-dir and --repair-out values. It then reads the result,
// checks the services itself and turns failures into messages. RepairParent closes the loop by
// parsing those quoted values and calling repair_child in-process. The tests expect status 0 for
// success, 3 when a restart is needed and 2 for failure or refusal.
const std::string kKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters";
// The parent is expected to answer with this whenever the child exits 3 and the parent's own check
// does not find the client working. The last result test shows a passing check wins over it.
const char* const kRestartMsg =
    "WebDAV 组件已启用，但 Windows 需要重启后才会生效。请重启电脑，再打开麦洛维点击“挂载为网络盘”";

// Builds an sc query reply in which only the trailing state word changes. For example,
// state("RUNNING") ends its STATE line in RUNNING, and the tests expect that word back in the
// result's service field.
FakeWindows::Reply state(const std::string& s) {
  return FakeWindows::Reply(0, "        STATE              : 4  " + s + "\n");
}

// A Windows on which every repair step works.
void healthy(FakeWindows& win) {
  // Each command is scripted with the exact argv the child builds. Changing an argument, even the
  // spacing of "start=", makes the child's call miss its script.
  auto sc = kSys32 + "sc.exe", reg = kSys32 + "reg.exe";
  win.script({reg, "add", kKey, "/v", "BasicAuthLevel", "/t", "REG_DWORD", "/d", "2", "/f"},
             FakeWindows::Reply(0));
  win.script(
      {reg, "add", kKey, "/v", "FileSizeLimitInBytes", "/t", "REG_DWORD", "/d", "4294967295", "/f"},
      FakeWindows::Reply(0));
  win.script({reg, "query", kKey, "/v", "BasicAuthLevel"},
             FakeWindows::Reply(0, "\r\n    BasicAuthLevel    REG_DWORD    0x2\r\n"));
  win.script({sc, "config", "MRxDAV", "start=", "demand"}, FakeWindows::Reply(0, "[SC] OK"));
  win.script({sc, "config", "WebClient", "start=", "auto"}, FakeWindows::Reply(0, "[SC] OK"));
  win.script({sc, "stop", "WebClient"}, FakeWindows::Reply(0));
  // The first WebClient query follows sc stop and must see STOPPED, or the child asks for a
  // restart (see AWebClientThatWillNotStopAsksForARestart). The later queries after the start must
  // see RUNNING.
  win.script({sc, "query", "WebClient"},
             std::vector<FakeWindows::Reply>{state("STOPPED"), state("RUNNING")});
  win.script({sc, "query", "MRxDAV"}, state("RUNNING"));
  win.script({sc, "start", "MRxDAV"}, FakeWindows::Reply(0));
  win.script({sc, "start", "WebClient"}, FakeWindows::Reply(0));
  win.script({sc, "qc", "WebClient"}, FakeWindows::Reply(0, "START_TYPE : 2   AUTO_START\n"));
}

// The two quoted values of the child's parameter text.
std::vector<std::string> quoted_values(const std::string& params) {
  std::vector<std::string> out;
  // Walks the quotes in pairs: a is an opening quote, b its closing one, and a jumps to b so that
  // the next find starts after the pair. For example, --repair-dir "X" --repair-out "Y" gives
  // {"X", "Y"}.
  for (std::size_t a = params.find('"'); a != std::string::npos; a = params.find('"', a + 1)) {
    std::size_t b = params.find('"', a + 1);
    out.push_back(params.substr(a + 1, b - a - 1));
    a = b;
  }
  return out;
}

Json read_json(const std::string& file) { return parse_json(read_file(fs::path(file))); }

// Makes both service queries fail to start with kNotFound. In the test that uses it, every step
// reports that same text.
void nothing_runs(FakeWindows& win) {
  for (std::string svc : {"MRxDAV", "WebClient"})
    win.script({kSys32 + "sc.exe", "query", svc},
               FakeWindows::Reply::fails_to_start(FakeWindows::kNotFound));
}

class RepairChild : public Repair {
 protected:
  // The result name is repair- followed by twelve lowercase hex digits and .json, inside the
  // folder. The refusal test shows that any other name or place is rejected. The log name is
  // fixed.
  void SetUp() override {
    Repair::SetUp();
    folder = (dir / "rep").string();
    out = folder + "\\repair-0123456789ab.json";
    log = folder + "\\repair-webdav.log";
  }
  std::string folder, out, log;
};

// SystemRoot is planted elsewhere, yet every expected command starts with kSys32, so the child
// must not take tool paths from the environment. clear_records drops the fixture's own calls so
// that only the child's commands are compared. The order is: the registry writes and their
// read-back, then the start types, then stopping WebClient, then each start followed by its query,
// then final queries and qc for the start type.
TEST_F(RepairChild, OnAWorkstationSkipsDismRunsEveryStepInOrderAndRepairs) {
  healthy(win);
  win.set_env("SystemRoot", "D:\\planted");  // the system folder comes from the system
  win.clear_records();
  EXPECT_EQ(repair_child(folder, out, win), 0);
  auto sc = kSys32 + "sc.exe ", reg = kSys32 + "reg.exe ";
  std::vector<std::string> want = {
      reg + "add " + kKey + " /v BasicAuthLevel /t REG_DWORD /d 2 /f",
      reg + "add " + kKey + " /v FileSizeLimitInBytes /t REG_DWORD /d 4294967295 /f",
      reg + "query " + kKey + " /v BasicAuthLevel",
      sc + "config MRxDAV start= demand",
      sc + "config WebClient start= auto",
      sc + "stop WebClient",
      sc + "query WebClient",
      sc + "start MRxDAV",
      sc + "query MRxDAV",
      sc + "start WebClient",
      sc + "query WebClient",
      sc + "query MRxDAV",
      sc + "query WebClient",
      sc + "qc WebClient",
  };
  EXPECT_EQ(win.command_lines(), want);
  Json r = read_json(out);
  // feature is BuiltIn because a workstation skips DISM. basic is 2, read from the 0x2 in the reg
  // query output.
  EXPECT_EQ(r, Json({{"ok", true},
                     {"feature", "BuiltIn"},
                     {"service", "RUNNING"},
                     {"start", "AUTO_START"},
                     {"basic", 2},
                     {"mrxdav", "RUNNING"},
                     {"restart", false},
                     {"errors", Json::array()}}));
  // After a successful write, no .tmp file beside the result may remain.
  EXPECT_FALSE(fs::exists(out + ".tmp"));
  std::string text = read_file(fs::path(log));
  for (const char* line :
       {"repair begin dir=", "DISM feature check skipped", "basic auth level=2",
        "sc config WebClient exit=0 [SC] OK", "repair end ok=true restart=false service=RUNNING"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A server edition runs DISM. Exit 0 gives Enabled. 3010 gives EnablePending with restart and
// status 3. Exit 87 gives an error carrying the exit code and the error output, with an empty
// feature. A launch failure gives an error carrying the launch message.
TEST_F(RepairChild, OnAServerEditionDismDecidesTheFeature) {
  struct Case {
    FakeWindows::Reply dism;
    std::string feature;
    bool restart;
    std::string error;
    int status;
  } cases[] = {
      {FakeWindows::Reply(0, "The operation completed successfully."), "Enabled", false, "", 0},
      {FakeWindows::Reply(3010, "Restart Windows to complete this operation."), "EnablePending",
       true, "", 3},
      {FakeWindows::Reply(87, "", "Error: 87 The option is unknown."), "", false,
       "启用 WebDAV 组件失败（DISM 退出码 87）：Error: 87 The option is unknown.", 0},
      {FakeWindows::Reply::fails_to_start("cannot start"), "", false,
       "启用 WebDAV 组件失败：cannot start", 0},
  };
  for (const Case& k : cases) {
    healthy(win);
    // Product type 3 is what makes this fake a server edition, so the child consults DISM.
    win.set_product_type(3);
    win.script({kSys32 + "dism.exe", "/Online", "/Enable-Feature",
                "/FeatureName:FS-WebDAV-Redirector", "/All", "/NoRestart"},
               k.dism);
    // The services run and the values are set, so the client works: the failed
    // feature step is reported but does not fail the repair.
    EXPECT_EQ(repair_child(folder, out, win), k.status) << k.feature;
    Json r = read_json(out);
    EXPECT_EQ(r["feature"], k.feature);
    EXPECT_EQ(r["restart"], k.restart);
    if (k.error.empty())
      EXPECT_EQ(r["errors"], Json::array());
    else
      EXPECT_EQ(r["errors"], Json::array({k.error}));
  }
}

// No tool can be run.
TEST_F(RepairChild, EveryFailedStepIsRecordedAndTheNextOneRuns) {
  // Each failed step adds one error in step order and the child goes on. The final state cannot be
  // read, so service and mrxdav are UNKNOWN and basic is 0, and the status is 2.
  nothing_runs(win);
  EXPECT_EQ(repair_child(folder, out, win), 2);
  Json r = read_json(out);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["service"], "UNKNOWN");
  EXPECT_EQ(r["mrxdav"], "UNKNOWN");
  EXPECT_EQ(r["basic"], 0);
  std::string nf = FakeWindows::kNotFound;
  EXPECT_EQ(r["errors"],
            Json::array({"写入 BasicAuthLevel 失败：" + nf, "写入 FileSizeLimitInBytes 失败：" + nf,
                         "设置 MRxDAV 启动类型失败：" + nf, "设置 WebClient 启动类型失败：" + nf,
                         "启动 MRxDAV 失败（当前状态 UNKNOWN）：" + nf,
                         "启动 WebClient 失败（当前状态 UNKNOWN）：" + nf,
                         "读取 WebClient 启动类型失败：" + nf}));
  // Three tries per service.
  int starts = 0;
  // Each service start is tried three times before its error is recorded.
  for (const auto& l : win.command_lines()) starts += l == kSys32 + "sc.exe start WebClient";
  EXPECT_EQ(starts, 3);
}

// WebClient never leaves RUNNING, so the stop did not take. The result stays ok, but restart is
// set and the status is 3, since the registry values may not apply yet.
TEST_F(RepairChild, AWebClientThatWillNotStopAsksForARestart) {
  healthy(win);
  win.script({kSys32 + "sc.exe", "query", "WebClient"}, state("RUNNING"));
  EXPECT_EQ(repair_child(folder, out, win), 3);
  Json r = read_json(out);
  EXPECT_EQ(r["restart"], true);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["errors"],
            Json::array({"WebClient 服务没有停止，注册表设置可能未生效，需要重启电脑"}));
}

// Every wrong name or place returns 2 and writes nothing: a different fixed name, uppercase hex, a
// subfolder, or another folder. A folder reached through a symlink leaves its target empty and
// creates no log. A non-Windows system is also refused.
TEST_F(RepairChild, RefusesResultFilesItWasNotMeantToWriteAndLinkedFolders) {
  healthy(win);
  for (std::string bad : {folder + "\\repair-webdav.json", folder + "\\repair-0123456789AB.json",
                          folder + "\\sub\\repair-0123456789ab.json",
                          (dir / "elsewhere").string() + "\\repair-0123456789ab.json"}) {
    EXPECT_EQ(repair_child(folder, bad, win), 2) << bad;
    EXPECT_FALSE(fs::exists(bad)) << bad;
  }
  fs::create_directories(dir / "target");
  fs::create_symlink(dir / "target", dir / "link");
  std::string linked = (dir / "link").string();
  EXPECT_EQ(repair_child(linked, linked + "\\repair-0123456789ab.json", win), 2);
  EXPECT_TRUE(fs::is_empty(dir / "target"));
  EXPECT_FALSE(fs::exists(linked + "\\repair-webdav.log"));
  EXPECT_EQ(repair_child(folder, out, sys_default()), 2);  // not Windows
  EXPECT_FALSE(fs::exists(out));
}

// The public folder as the parent would pass it: .../pub\Marrowick\Repair.
class RepairChildInPublic : public Repair {
 protected:
  // PUBLIC points at pub, so the folder matches what the parent would build. It is created up
  // front so that owners and reparse flags can be set on it.
  void SetUp() override {
    Repair::SetUp();
    pub = (dir / "pub").string();
    win.set_env("PUBLIC", pub);
    root = pub + "\\Marrowick";
    folder = root + "\\Repair";
    out = folder + "\\repair-0123456789ab.json";
    log = folder + "\\repair-webdav.log";
    fs::create_directories(fs::path(folder));
    healthy(win);
  }
  std::string pub, root, folder, out, log;
};

// The account's own folders and ones owned by Administrators are accepted, and Public's owner is
// not checked. Another owner on either of the two subfolders, or a junction at any of the three
// levels, returns 2 before the log is opened or any command runs.
TEST_F(RepairChildInPublic, WritesOnlyIntoFoldersOfItsOwnAccountsWithoutJunctions) {
  struct Case {
    std::string what;
    std::function<void(FakeWindows&)> setup;
    int status;
  } cases[] = {
      {"all ours", [](FakeWindows&) {}, 0},
      {"Marrowick made by the Administrators",
       [&](FakeWindows& w) { w.set_owner(root, "Administrators"); }, 0},
      {"Public itself is not ours to own", [&](FakeWindows& w) { w.set_owner(pub, "mallory"); }, 0},
      {"Marrowick made by another user", [&](FakeWindows& w) { w.set_owner(root, "mallory"); }, 2},
      {"Repair made by another user", [&](FakeWindows& w) { w.set_owner(folder, "mallory"); }, 2},
      {"Marrowick is a junction", [&](FakeWindows& w) { w.set_reparse(root, true); }, 2},
      {"Repair is a junction", [&](FakeWindows& w) { w.set_reparse(folder, true); }, 2},
      {"Public is a junction", [&](FakeWindows& w) { w.set_reparse(pub, true); }, 2},
  };
  for (const Case& k : cases) {
    // A fresh FakeWindows per case keeps owners and reparse flags from carrying over. Removing the
    // files makes their existence reflect this case only.
    FakeWindows w;
    healthy(w);
    w.set_env("PUBLIC", pub);
    k.setup(w);
    fs::remove(fs::path(out));
    fs::remove(fs::path(log));
    EXPECT_EQ(repair_child(folder, out, w), k.status) << k.what;
    EXPECT_EQ(fs::exists(fs::path(out)), k.status == 0) << k.what;
    EXPECT_EQ(fs::exists(fs::path(log)), k.status == 0) << k.what;
    if (k.status) {
      EXPECT_TRUE(w.command_lines().empty()) << k.what << ": nothing ran";
    }
  }
}

// The hook marks the folder as a junction when sc stop runs. The log keeps the earlier sc config
// line but not the sc stop line or the end line, and no result or temp file appears. So the child
// checks the folder again before each write. Returning nullopt lets the scripted reply answer.
TEST_F(RepairChildInPublic, StopsWritingWhenTheFolderIsSwappedDuringTheRepair) {
  // Another account swaps the folder for a junction while the services restart.
  win.on_run([this](const FakeWindows::Call& c) -> std::optional<FakeWindows::Reply> {
    if (c.line() == kSys32 + "sc.exe stop WebClient") win.set_reparse(root, true);
    return std::nullopt;
  });
  EXPECT_EQ(repair_child(folder, out, win), 2);
  EXPECT_FALSE(fs::exists(fs::path(out)));
  EXPECT_FALSE(fs::exists(fs::path(out + ".tmp")));
  std::string text = read_file(fs::path(log));
  EXPECT_NE(text.find("sc config WebClient exit=0"), std::string::npos) << text;
  EXPECT_EQ(text.find("sc stop WebClient"), std::string::npos) << text;
  EXPECT_EQ(text.find("repair end"), std::string::npos) << text;
}

class RepairParent : public Repair {
 protected:
  // The Repair folder is not created here; the parent must create it and grant access to it, as
  // the first parent test checks through icacls.
  void SetUp() override {
    Repair::SetUp();
    win.set_env("PUBLIC", (dir / "pub").string());
    folder = (dir / "pub").string() + "\\Marrowick\\Repair";
    log = folder + "\\repair-webdav.log";
  }
  // The child runs in-process with the folder and result file it was given.
  void child_runs() {
    // The child runs on the same fake, so its commands, files and log are real for the parent.
    // v.at throws if the arguments hold fewer than two quoted values.
    win.on_elevate([this](const FakeWindows::Elevation& e) {
      std::vector<std::string> v = quoted_values(e.args);
      return repair_child(v.at(0), v.at(1), win);
    });
  }
  // The elevated child writes `bytes` as its result and exits with `code`.
  void child_writes(const std::string& bytes, int code) {
    // Writes the bytes raw, without checking them, to the --repair-out path.
    win.on_elevate([bytes, code](const FakeWindows::Elevation& e) {
      write_file(fs::path(quoted_values(e.args).at(1)), bytes);
      return code;
    });
  }
  // Returns the AgentError text. Returning a result instead counts as a test failure.
  std::string error_of() {
    try {
      drive->repair();
    } catch (const AgentError& e) {
      return e.what();
    }
    ADD_FAILURE() << "repair succeeded";
    return "";
  }
  std::string folder, log;
};

// Exactly one elevation is expected: the installed exe, started from its own folder, with a 420 s
// limit (the 7 minutes in the timeout message). The answer renames ok to repaired and drops start
// and errors. The result file is removed after reading, the child's log is copied into home/logs,
// and the folder is granted once.
TEST_F(RepairParent, StartsItselfElevatedAndAnswersFromTheChildsResult) {
  healthy(win);
  child_runs();
  Json a = drive->repair();
  EXPECT_EQ(a, Json({{"repaired", true},
                     {"restart", false},
                     {"service", "RUNNING"},
                     {"mrxdav", "RUNNING"},
                     {"feature", "BuiltIn"},
                     {"basic", 2}}));
  auto e = win.elevations();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].exe, "C:\\Program Files\\Marrowick\\marrowick.exe");
  EXPECT_EQ(e[0].dir, "C:\\Program Files\\Marrowick");
  EXPECT_EQ(e[0].timeout_s, 420);
  std::vector<std::string> v = quoted_values(e[0].args);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(e[0].args,
            "--repair-webdav --repair-dir \"" + folder + "\" --repair-out \"" + v[1] + "\"");
  EXPECT_FALSE(fs::exists(v[1]));  // read, then removed
  std::string copy = read_file(dir / "home" / "logs" / "repair-webdav.log");
  EXPECT_NE(copy.find("parent: repair requested"), std::string::npos);
  EXPECT_NE(copy.find("repair end ok=true"), std::string::npos);
  EXPECT_EQ(count(kSys32 + "icacls.exe " + folder + " /grant *S-1-5-32-544:(OI)(CI)M"), 1);
}

// When another account owns the parent folder, the parent passes home/tmp as the folder. The child
// writes nothing into the existing Repair folder.
TEST_F(RepairParent, AMarrowickFolderOfAnotherAccountIsPassedOverForTheDataFolder) {
  healthy(win);
  child_runs();
  fs::create_directories(fs::path(folder));
  win.set_owner((dir / "pub").string() + "\\Marrowick", "mallory");
  EXPECT_EQ(drive->repair()["repaired"], true);
  auto e = win.elevations();
  ASSERT_EQ(e.size(), 1u);
  std::vector<std::string> v = quoted_values(e[0].args);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], (dir / "home" / "tmp").string());
  EXPECT_TRUE(fs::is_empty(fs::path(folder)));
}

// Each elevation code maps to its own message. Codes without a message of their own fall back to
// the generic one, which carries the code without its sign, as -997 and -1 show. Exit 3 gives the
// restart message.
TEST_F(RepairParent, ElevationOutcomesHaveTheirMessages) {
  struct Case {
    int code;
    std::string want;
  } cases[] = {
      {-1223, "已取消管理员授权。修复需要一次管理员权限，请重试并在系统弹窗中选择“是”。"},
      {-5, "系统拒绝了管理员授权。请确认当前账号可以提升权限，或联系电脑管理员。"},
      {-2, "找不到修复程序。请重新安装麦洛维后再试。"},
      {-998, "修复等待超时（7 分钟）。请检查任务栏是否有待处理的管理员授权窗口，处理后重试。"},
      {-997, "无法启动管理员修复进程（错误 997）。请重启电脑后重试。"},
      {-1, "无法启动管理员修复进程（错误 1）。请重启电脑后重试。"},
      {3, kRestartMsg},
  };
  for (const Case& k : cases) {
    win.set_elevate_result(k.code);
    EXPECT_EQ(error_of(), k.want) << k.code;
  }
  // After every repair, also a failed one, the log copy is there.
  EXPECT_NE(read_file(dir / "home" / "logs" / "repair-webdav.log").find("parent: repair requested"),
            std::string::npos);
}

// A JSON list is not treated as a result, so the message is built from the parent's own queries.
// It carries the reason, a state line (start type unknown, basic 0), the exit code and the log
// tail. Next, -999 with no hook writes nothing and the message starts the same way. Last, a system
// that checks out gives repaired with an empty feature, since no result was read.
TEST_F(RepairParent, NoResultIsExplainedByTheSystemsStateAndTheLog) {
  nothing_runs(win);
  child_writes("[1, 2]", 2);  // a list is no result
  std::string err = error_of();
  std::string head =
      "自动修复没有完成。\nWebClient 服务没有进入运行状态\n现场状态：WebClient UNKNOWN / MRxDAV "
      "UNKNOWN / 启动类型 未知 / BasicAuthLevel 0\n修复进程退出码：2\n最近日志：\n";
  ASSERT_EQ(err.substr(0, head.size()), head) << err;
  EXPECT_NE(err.find("parent: repair requested"), std::string::npos);
  win.set_elevate_result(-999);  // no process handle, nothing written
  win.on_elevate(nullptr);
  EXPECT_EQ(error_of().find("自动修复没有完成。\nWebClient 服务没有进入运行状态\n现场状态："), 0u);
  // A system that checks out needs no result.
  healthy(win);
  win.script({kSys32 + "sc.exe", "query", "WebClient"}, state("RUNNING"));
  Json a = drive->repair();
  EXPECT_EQ(a["repaired"], true);
  EXPECT_EQ(a["feature"], "");
  EXPECT_EQ(a["basic"], 2);
  EXPECT_NE(agent_log().find("repair-webdav: verified without result"), std::string::npos);
}

// The byte order mark is skipped. In errors, the blank string is dropped and 7 is kept as text,
// joined with "；". Missing fields show as empty, and basic as 0 in the agent log line. The second
// case has no service check to pass, so exit 3 gives the restart message.
TEST_F(RepairParent, AResultIsReadWithAByteOrderMarkAndDecidesTheAnswer) {
  child_writes(
      "\xEF\xBB\xBF{\"ok\": false, \"service\": \"STOPPED\", \"start\": \"DISABLED\", "
      "\"errors\": [\"写入失败\", \" \", 7]}",
      2);
  std::string err = error_of();
  EXPECT_EQ(err.rfind("修复没有完全成功。\n写入失败；7\n现场状态：WebClient STOPPED / 启动类型 "
                      "DISABLED\n修复进程退出码：2\n最近日志：\n",
                      0),
            0u)
      << err;
  EXPECT_NE(agent_log().find("repair-webdav: ok=false service=STOPPED mrxdav= start=DISABLED "
                             "feature= basic=0 errors=写入失败；7"),
            std::string::npos);

  child_writes("{\"ok\": false, \"feature\": \"EnablePending\"}", 3);
  EXPECT_EQ(error_of(), kRestartMsg);

  // The parent's own check wins over a child that saw things differently.
  healthy(win);
  win.script({kSys32 + "sc.exe", "query", "WebClient"}, state("RUNNING"));
  child_writes(
      "{\"ok\": false, \"feature\": \"Enabled\", \"service\": \"STOPPED\", "
      "\"restart\": true}",
      3);
  // service and mrxdav come from the parent's own check, while feature and restart come from the
  // child's result.
  EXPECT_EQ(drive->repair(), Json({{"repaired", true},
                                   {"restart", true},
                                   {"service", "RUNNING"},
                                   {"mrxdav", "RUNNING"},
                                   {"feature", "Enabled"},
                                   {"basic", 2}}));
}

// A quote in PUBLIC is dropped from the path, so the arguments still parse as two quoted values.
// The repair fails here because no child is set up; only the arguments are checked. When securing
// the folder fails, both values move into home/tmp.
TEST_F(RepairParent, QuotesAreDroppedAndAnUnusableFolderFallsBackToTheDataDirectory) {
  win.set_env("PUBLIC", (dir / "p\"ub").string());
  EXPECT_FALSE(error_of().empty());
  std::vector<std::string> v = quoted_values(win.elevations().back().args);
  EXPECT_EQ(v.at(0), (dir / "pub").string() + "\\Marrowick\\Repair");

  win.set_secure_dir_fails("refused: a link");
  EXPECT_FALSE(error_of().empty());
  v = quoted_values(win.elevations().back().args);
  std::string tmp = (dir / "home" / "tmp").string();
  EXPECT_EQ(v.at(0), tmp);
  EXPECT_EQ(v.at(1).rfind(tmp + "\\repair-", 0), 0u);
}

// A Drive on the default system with an empty config refuses with the Windows-only message before
// doing anything else.
TEST(RepairElsewhere, OnlyWindowsRepairs) {
  DriveHost h;
  h.cfg = [] { return Json::object(); };
  h.sys = &sys_default();
  Drive d(std::move(h));
  try {
    d.repair();
    ADD_FAILURE();
  } catch (const AgentError& e) {
    EXPECT_STREQ(e.what(), "一键修复仅支持 Windows");
  }
}

}  // namespace
}  // namespace mw::test
