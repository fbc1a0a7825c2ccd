/*
 * Tests the Agent against a fake Windows layer, with MW_HOME pointed at a temporary folder, so
 * each Agent built in a test reads and writes config.json there. The tests cover the identity
 * written on the first build and kept by later builds, and the device-name fallback. They also
 * cover the public view of the configuration, the one-time office merge, status and save, and the
 * heartbeat thread's lifetime. The last ones check the agent's copy outliving a lost or damaged
 * file, refusal of NUL-bearing paths, and server-address normalisation.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "support/fake_windows.h"
#include "support/tempdir.h"
#include "util/errors.h"

using namespace mw;

namespace {

// Members are built in declaration order: the folder first, then MW_HOME pointing at it, then the
// fake system. Each test therefore starts from an empty home.
class AgentTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv home{"MW_HOME", dir.str().c_str()};
  FakeWindows sys;
  // Reads the file on disk, not the agent's copy, so the two can be compared.
  Json saved() { return load_json(dir / "config.json"); }
};

}  // namespace

TEST_F(AgentTest, FirstBuildWritesTheIdentity) {
  sys.set_names("desk-01", "node");
  Agent a(sys);
  Json c = saved();
  // The regex must match the whole id: "pc" and then 16 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(c["device_id"].get<std::string>(), std::regex("pc[0-9a-f]{16}")));
  EXPECT_EQ(c["device_name"], "desk-01");
  EXPECT_EQ(c["server"], "");
  EXPECT_EQ(c["user"], Json::object());
  EXPECT_EQ(c["token"], "");
  EXPECT_EQ(c["exts_office_merged"], true);
  EXPECT_FALSE(c.contains("exts"));
  EXPECT_EQ(a.cfg(), c);

  Json d = a.dev();
  // The id and name come from the saved configuration; type and os are fixed for this fake system.
  EXPECT_EQ(d, (Json{{"id", c["device_id"]}, {"name", "desk-01"}, {"type", "pc"}, {"os", "Windows 10"}}));

  // A second build keeps the identity.
  std::string id = c["device_id"];
  a.stop();
  Agent b(sys);
  EXPECT_EQ(b.cfg()["device_id"], id);
}

TEST_F(AgentTest, DefaultDeviceName) {
  struct Case {
    std::string host, node, want;
  };
  std::string long_name(70, 'h');
  // A host name wins, a blank one (spaces count as blank) falls back to the node name, and two
  // blanks give the default name. Names are cut to 60 characters, so 61 x's plus one Chinese
  // character keep just 60 x's.
  std::vector<Case> cases = {{"desk", "node", "desk"},
                             {"", "node", "node"},
                             {"  ", "", "我的电脑"},
                             {long_name, "node", std::string(60, 'h')},
                             {std::string(61, 'x') + "机", "", std::string(60, 'x')}};
  for (auto& c : cases) {
    sys.set_names(c.host, c.node);
    EXPECT_EQ(devname(sys), c.want) << c.host;
  }
}

TEST_F(AgentTest, PublicConfigurationDefaultsAndTruthValues) {
  // Each key holds a value of the wrong or an odd type, so pubcfg must coerce or replace it.
  test::write_file(dir / "config.json",
                   R"({"exts": [], "quick_notify": false, "drive_cloud": "false", "token": "secret",
                       "drive_auto": 0, "roots": "junk", "exts_office_merged": true})");
  Agent a(sys);
  Json p = a.pubcfg();
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so pubcfg emits its keys in its own fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "roots", "skip_paths", "exts", "device_name",
                                            "device_id", "drive_auto", "drive_letter", "last_scan",
                                            "last_roots", "meta_error", "quick_link_provider",
                                            "quick_notify", "quick_menu", "drive_cloud"}));
  // An empty exts list is replaced by the 32-entry default.
  EXPECT_EQ(p["exts"].size(), 32u);
  EXPECT_EQ(p["quick_notify"], false);
  EXPECT_EQ(p["quick_menu"], true);
  EXPECT_EQ(p["drive_cloud"], true);  // a text that spells false is true
  // The number 0 reads as false.
  EXPECT_EQ(p["drive_auto"], false);
  // A roots value that is not an array becomes an empty array.
  EXPECT_EQ(p["roots"], Json::array());
  EXPECT_FALSE(p.contains("token"));
}

// Without exts_office_merged, the first build appends the office extensions the list lacks and
// keeps the user's entries and their case. .DOCX already present stops .docx being added. The set
// flag then keeps the second build from touching the later choice.
TEST_F(AgentTest, OfficeMergeRunsOnce) {
  test::write_file(dir / "config.json", R"({"exts": [".PDF", ".DOCX"]})");
  {
    Agent a(sys);
    EXPECT_EQ(saved()["exts"], (Json{".PDF", ".DOCX", ".xlsx", ".pptx", ".doc", ".xls", ".ppt",
                                     ".wps", ".et", ".dps"}));
    EXPECT_EQ(saved()["exts_office_merged"], true);
    a.save(Json{{"exts", Json{".pdf"}}});
  }
  Agent b(sys);
  EXPECT_EQ(saved()["exts"], Json{".pdf"});
}

TEST_F(AgentTest, StatusAndSave) {
  Agent a(sys);
  // save merges the given keys and returns the whole configuration it wrote.
  Json c = a.save(Json{{"last_scan", 42}, {"meta_error", "x"}, {"user", Json{{"name", "u"}}}});
  EXPECT_EQ(saved(), c);
  Json s = a.status();
  EXPECT_EQ(s["version"], "0.3.1");
  EXPECT_EQ(s["last_scan"], 42);
  EXPECT_EQ(s["meta_error"], "x");
  EXPECT_EQ(s["logged_in"], false);  // a user without a token is not logged in
  EXPECT_EQ(s["scanning"], false);
  EXPECT_EQ(s["drive"]["running"], false);

  // Another unit changes its keys, and the copy follows at once.
  a.update_file([](Json& f) { f["last_scan"] = 43; });
  EXPECT_EQ(a.status()["last_scan"], 43);
}

namespace {

// Threads of this process with that name; nullopt where the system does not list them.
std::optional<int> threads_named(const std::string& name) {
  std::error_code ec;
  // Linux lists each thread of the process under /proc/self/task; where that is absent, the error
  // code is set.
  std::filesystem::directory_iterator it("/proc/self/task", ec);
  if (ec) return std::nullopt;
  int n = 0;
  for (const auto& task : it) {
    // Each thread's comm file holds its name on one line; getline drops the newline, so the
    // comparison is exact.
    std::ifstream f(task.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  return n;
}

}  // namespace

// The heartbeat runs on its own named thread, which stop() ends and waits for; a start
// after stop (a login finishing while the process stops) brings nothing back, and start
// and stop may race from several threads.
TEST_F(AgentTest, HeartbeatThreadLivesFromStartToStop) {
  if (!threads_named("mw-agent")) GTEST_SKIP() << "no thread list on this system";
  {
    Agent a(sys);
    EXPECT_EQ(threads_named("mw-agent"), 0);
    a.start();
    // A second start must not make a second thread.
    a.start();
    // The thread names itself as it begins.
    for (int i = 0; i < 200 && threads_named("mw-agent") != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads_named("mw-agent"), 1);
    a.stop();
    EXPECT_EQ(threads_named("mw-agent"), 0) << "stop() returned before the heartbeat ended";
    // After stop the agent stays stopped: start brings no thread back, and the database refuses
    // calls.
    a.start();
    EXPECT_EQ(threads_named("mw-agent"), 0);
    EXPECT_THROW(a.db().counts(), std::exception);
  }
  // Three starts race one stop in each of 20 rounds; whatever the interleaving, the final stop
  // must leave no heartbeat thread.
  for (int round = 0; round < 20; ++round) {
    Agent a(sys);
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) ts.emplace_back([&] { a.start(); });
    ts.emplace_back([&] { a.stop(); });
    for (auto& t : ts) t.join();
    a.stop();
    EXPECT_EQ(threads_named("mw-agent"), 0) << "round " << round;
  }
}

TEST_F(AgentTest, ChangesByOtherUnitsStartFromTheAgentsCopy) {
  Agent a(sys);
  a.save(Json{{"roots", Json{Json{{"path", "C:\\Data"}, {"label", "Data"}}}},
              {"user", Json{{"name", "u"}}}});
  const Json before = a.cfg();
  // A config.json that vanished, or that something outside damaged, must not cost the
  // identity, the login or the roots at the next change by the scanner or the drive.
  for (const char* content : {"", "[1, 2]", "{broken"}) {
    SCOPED_TRACE(content);
    std::filesystem::remove(dir / "config.json");
    if (*content) test::write_file(dir / "config.json", content);
    Json after = a.update_file([](Json& f) { f["last_scan"] = 44; });
    Json want = before;
    want["last_scan"] = 44;
    EXPECT_EQ(after, want);
    EXPECT_EQ(saved(), want);
    EXPECT_EQ(a.cfg(), want);
  }
  // The offload operations read the same copy, not the file.
  std::filesystem::remove(dir / "config.json");
  // The offload host reads the copy, so it works with config.json gone; roots() yields only each
  // root's path.
  ops::Host h = a.host();
  EXPECT_EQ(h.config()["device_id"], before["device_id"]);
  EXPECT_EQ(h.roots(), std::vector<std::string>{"C:\\Data"});
}

TEST_F(AgentTest, MigrationPathsWithANulAreRefusedAtOnce) {
  Agent a(sys);
  // The explicit length 18 keeps the embedded NUL and the ".jpg" after it in the string.
  const std::string nul("C:\\Data\\a.txt\0.jpg", 18);
  // The NUL path is tried as a one-item list, as a bare string, and after a valid path; archive
  // and restore must each refuse all three.
  for (const Json& opts : {Json{{"paths", Json{nul}}}, Json{{"paths", nul}},
                           Json{{"paths", Json{"C:\\ok.txt", nul}}}}) {
    for (bool out : {true, false}) {
      SCOPED_TRACE(opts.dump() + (out ? " archive" : " restore"));
      try {
        out ? a.archive(opts) : a.restore(opts);
        ADD_FAILURE() << "queued";
      } catch (const AgentError& e) {
        EXPECT_STREQ(e.what(), "路径无效");
      }
    }
  }
  // No refused call left a job queued.
  EXPECT_TRUE(a.jobs().list(40).empty());
}

TEST(ServerAddress, Normalised) {
  struct Case {
    const char* in;
    const char* want;
  };
  std::vector<Case> cases = {{"  svc.example.com/ ", "https://svc.example.com"},
                             {"http://svc.example.com//", "http://svc.example.com"},
                             {"https://svc.example.com", "https://svc.example.com"},
                             {"HTTP://svc", "https://HTTP://svc"}};  // letter case counts
  for (auto& c : cases) EXPECT_EQ(norm_server(c.in), c.want) << c.in;
  // Text that is empty once spaces and slashes are trimmed raises AgentError.
  for (const char* empty : {"", "   ", " / "}) {
    try {
      norm_server(empty);
      ADD_FAILURE() << "no error for '" << empty << "'";
    } catch (const AgentError& e) {
      EXPECT_STREQ(e.what(), "请填写服务器地址");
    }
  }
}
