// The agent process as the desktop UI sees it: command line, start line,
// runtime.json, config.json, single instance and stopping by signal.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/agent_proc.h"
#include "support/dead_pid.h"
#include "support/fake_service.h"
#include "support/needs.h"
#include "support/tempdir.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

// Exit status and both captured streams of one finished agent run, as run_cli fills them.
struct Cli {
  int status;
  std::string out, err;
};

// Starts the agent with the given arguments and environment and waits for it to end with a limit
// of 20. It returns the status with stdout and stderr. Each env entry goes to AgentProc unchanged,
// std::nullopt included.
Cli run_cli(const std::vector<std::string>& args,
            const std::map<std::string, std::optional<std::string>>& env) {
  AgentProc p(args, env);
  int st = p.wait(20);
  return {st, p.out(), p.err()};
}

// Collects a JSON object's keys in the order its iterator yields them, so a comparison checks key
// order as well as the set of keys.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

TEST(Process, CommandLine) {
  TempDir dir;
  std::string home = (dir / "data").string();
  // MW_HOME names a directory that does not exist yet, so the --version case can show that nothing
  // gets created.
  std::map<std::string, std::optional<std::string>> env = {{"MW_HOME", home}, {"MW_LOCAL_PORT", std::nullopt}};

  // --version wins even when other valid flags follow it: the process prints only the version and
  // ends with 0.
  Cli v = run_cli({"--version", "--port", "5", "--home", home}, env);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "0.3.1\n");
  EXPECT_FALSE(fs::exists(home)) << "--version must not create the data directory";

  Cli h = run_cli({"-h"}, env);
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("本地 API 端口，0 为自动"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("数据目录"), std::string::npos);
  EXPECT_NE(h.out.find("--version"), std::string::npos);
  EXPECT_NE(h.out.find("麦洛维桌面代理"), std::string::npos);

  // Each bad command line (an unknown flag, a port that is not a number, --port with no value)
  // must end with 2, print the usage text that names --port on stderr, and print nothing on
  // stdout.
  for (auto args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--port", "abc"}, {"--port"}}) {
    Cli u = run_cli(args, env);
    EXPECT_EQ(u.status, 2) << args[0];
    EXPECT_NE(u.err.find("--port"), std::string::npos) << "usage on stderr: " << u.err;
    EXPECT_TRUE(u.out.empty());
  }

  // A malformed port in the environment is not a usage error: with no arguments the run ends with
  // 1 and prints no start line.
  env["MW_LOCAL_PORT"] = "12ab";
  Cli e = run_cli({}, env);
  EXPECT_EQ(e.status, 1);
  EXPECT_TRUE(e.out.empty());
}

TEST(Process, StartLineRuntimeAndConfig) {
  MW_NEED_KEYRING();  // the drive's credentials
  TempDir dir;
  Running a = start_agent(dir.str());
  ASSERT_GT(a.port, 0);
  // The agent's own start runs after the start line; a request sent at once
  // waits for it and finds the drive started and its credentials in place.
  auto first = call(a.port, "GET", "/api/status", a.token);
  ASSERT_EQ(first.status, 200) << first.body;
  Json status = parse_json(first.body);
  EXPECT_TRUE(status["drive"]["running"].get<bool>()) << first.body;
  EXPECT_FALSE(status["drive"]["pass"].get<std::string>().empty()) << first.body;
  std::string line = a.start_line.dump();
  // The whole start line must match this exact text: fixed key order and spacing, and only ok,
  // version, port and pid.
  std::regex shape(R"(\{"ok": true, "version": "0\.3\.1", "port": \d+, "pid": \d+\})");
  EXPECT_TRUE(std::regex_match(dump_line(a.start_line), shape)) << dump_line(a.start_line);
  EXPECT_EQ(a.start_line["pid"].get<int>(), a.proc->pid());
  // The raw line itself, byte for byte in shape.
  std::string raw = a.proc->out().substr(0, a.proc->out().find('\n'));
  EXPECT_TRUE(std::regex_match(raw, shape)) << raw;

  fs::path rt = dir / "runtime.json";
  struct stat st {};
  ASSERT_EQ(stat(rt.c_str(), &st), 0);
  // runtime.json holds the API token, so after masking the permission bits its mode must be 0600,
  // owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  Json r = load_json(rt);
  // Key order is part of the expected file layout, which is why keys() keeps iteration order.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"port", "token", "pid", "version", "started_at", "url"}));
  EXPECT_EQ(r["port"], a.port);
  EXPECT_EQ(r["token"], a.token);
  EXPECT_EQ(r["url"], "http://127.0.0.1:" + std::to_string(a.port));
  // The token reaches runtime.json only and never the start line on stdout.
  EXPECT_EQ(raw.find(a.token), std::string::npos);

  Json c = load_json(dir / "config.json");
  // device_id is pc followed by 16 lowercase hex digits, for example pc0123456789abcdef.
  EXPECT_TRUE(std::regex_match(c["device_id"].get<std::string>(), std::regex("pc[0-9a-f]{16}")));
  EXPECT_FALSE(c["device_name"].get<std::string>().empty());
  EXPECT_EQ(c["server"], "");
  EXPECT_EQ(c["user"], Json::object());
  EXPECT_EQ(c["token"], "");
  // A fresh config stores the merged-office flag and leaves out the exts key entirely.
  EXPECT_EQ(c["exts_office_merged"], true);
  EXPECT_FALSE(c.contains("exts"));
  ASSERT_EQ(stat((dir / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  for (const char* d : {"cache", "logs", "tmp"}) EXPECT_TRUE(fs::is_directory(dir / d)) << d;

  // A second start on the same directory reports the running one.
  AgentProc second({}, {{"MW_HOME", dir.str()}, {"MW_LOCAL_PORT", std::nullopt}});
  // The second process ends with 0 without serving, and prints the running agent's port and pid in
  // a one-line reply with already set.
  EXPECT_EQ(second.wait(20), 0);
  EXPECT_EQ(second.out(), "{\"ok\": true, \"already\": true, \"port\": " + std::to_string(a.port) +
                              ", \"pid\": " + std::to_string(a.proc->pid()) + "}\n");

  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait(5), 0);
  // A stop by SIGTERM removes runtime.json, so a later start finds no record left behind.
  EXPECT_FALSE(fs::exists(rt));
  EXPECT_NE(read_file(dir / "logs" / "agent.log").find("agent start v0.3.1 device=pc"), std::string::npos);
}

// A request still inside a slow service call when the stop signal comes: the process
// ends with status 0 and without a sanitizer report, whether the service answers during
// the stop steps or never (the stop does not wait for it).
TEST(Process, StopWithARequestInsideAServiceCall) {
  FakeService svc;
  struct Case {
    const char* what;
    Json rule;
  };
  // The 1500 ms delay makes the service answer while the agent is stopping; hang keeps it from
  // answering at all.
  const Case cases[] = {
      {"answer during the stop", Json{{"method", "POST"}, {"path", "/api/auth/login"}, {"delay_ms", 1500}}},
      {"no answer", Json{{"method", "POST"}, {"path", "/api/auth/login"}, {"hang", true}}},
  };
  for (const Case& c : cases) {
    // Clears the previous case's recorded requests, so the poll below sees only this case's
    // forwarded login.
    svc.reset();
    svc.script(c.rule);
    TempDir dir;
    Running a = start_agent(dir.str());
    ASSERT_GT(a.port, 0);
    // The login runs on its own thread because call blocks while the agent waits on the service.
    // An exception thrown when the agent exits mid-request is swallowed.
    std::thread client([&] {
      try {
        Json body{{"server", svc.url()}, {"email", "u@x"}, {"password", "p"}};
        call(a.port, "POST", "/api/login", a.token, body.dump());
      } catch (const std::exception&) {
        // The process may end before it answers.
      }
    });
    bool asked = false;
    // Polls up to 500 times at 10 ms, about 5 seconds, until the fake service has received the
    // forwarded login. That way SIGTERM lands while the request is inside the service call.
    for (int i = 0; i < 500 && !asked; ++i) {
      asked = !svc.requests().empty();
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(asked) << c.what;
    a.proc->signal(SIGTERM);
    EXPECT_EQ(a.proc->wait(15), 0) << c.what << "\n" << a.proc->err();
    // The lambda captures a and the service by reference, so it must be joined before this
    // iteration's locals leave scope.
    client.join();
    std::string err = a.proc->err();
    // These are the words sanitizer builds print on stderr; with neither present, the stop left no
    // memory or undefined-behaviour report.
    for (const char* bad : {"Sanitizer", "runtime error"})
      EXPECT_EQ(err.find(bad), std::string::npos) << c.what << ": " << err;
  }
}

TEST(Process, StaleRuntimeNeverBlocksAStart) {
  TempDir dir;
  // Another app answering on a port, with a live pid (ours).
  Running other = start_agent((dir / "other").string());
  ASSERT_GT(other.port, 0);
  TempDir plain;
  // Each record is one runtime.json the agent must judge stale. The first has a port where nothing
  // answers and a live pid (this test's). The second has the other agent's answering port but a
  // pid that no longer exists. The third has a pid that is not a number.
  std::vector<Json> stale = {
      Json{{"port", 1}, {"pid", static_cast<int>(getpid())}},  // port that does not answer
      Json{{"port", other.port}, {"pid", dead_pid()}},         // answers, pid gone
      Json{{"port", other.port}, {"pid", "abc"}},              // pid not an integer
  };
  for (const Json& s : stale) {
    fs::create_directories(dir / "mine");
    // Each pass writes the next stale record over whatever the previous agent left in the
    // directory.
    save_json(dir / "mine" / "runtime.json", s);
    Running a = start_agent((dir / "mine").string());
    EXPECT_GT(a.port, 0) << s.dump();
    // No already key means this was a real start, not a report about another agent.
    EXPECT_FALSE(a.start_line.contains("already")) << s.dump();
    // SIGINT must stop the agent with status 0, just as SIGTERM does.
    a.proc->signal(SIGINT);
    EXPECT_EQ(a.proc->wait(5), 0);
  }
}

TEST(Process, PortChoice) {
  TempDir dir;
  // Two different free ports, one for the flag and one for the environment, so the reported port
  // shows which source was used.
  int want = free_port();
  int env_port = free_port();
  AgentProc p({"--port", std::to_string(want)},
              {{"MW_HOME", dir.str()}, {"MW_LOCAL_PORT", std::to_string(env_port)}, {"MW_LOCAL_TOKEN", "t"}});
  Json l = parse_json(p.line());
  EXPECT_EQ(l["port"], want) << "--port wins over MW_LOCAL_PORT";

  // The same port again, from another data directory: taken, so any free port.
  TempDir dir2;
  AgentProc q({"--port", std::to_string(want)}, {{"MW_HOME", dir2.str()}, {"MW_LOCAL_TOKEN", "t"}});
  Json l2 = parse_json(q.line());
  EXPECT_GT(l2["port"].get<int>(), 0);
  EXPECT_NE(l2["port"], want);
  // runtime.json records the port actually bound, not the one asked for.
  EXPECT_EQ(load_json(dir2 / "runtime.json")["port"], l2["port"]);
  p.signal(SIGTERM);
  q.signal(SIGTERM);
  EXPECT_EQ(p.wait(5), 0);
  EXPECT_EQ(q.wait(5), 0);
}

TEST(Process, BrokenConfigStartsFreshAndKeepsTheOldFile) {
  TempDir dir;
  // Cut-off JSON that no parser accepts.
  write_file(dir / "config.json", "{\"roots\": [ broken");
  Running a = start_agent(dir.str());
  ASSERT_GT(a.port, 0);
  Json c = load_json(dir / "config.json");
  EXPECT_TRUE(c.contains("device_id"));
  bool kept = false;
  // Looks for a sibling whose name begins config.json.broken- (rfind at position 0 tests the
  // prefix) and whose bytes equal the original text.
  for (auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("config.json.broken-", 0) == 0)
      kept = read_file(e.path()) == "{\"roots\": [ broken";
  EXPECT_TRUE(kept);
  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait(5), 0);
}

TEST(Process, DamagedIndexEndsTheStartAndIsLeftAsItWas) {
  TempDir dir;
  // The file begins with the SQLite header text followed by 4096 bytes of 0x7f, so it is taken for
  // a database whose opening then fails.
  std::string junk = "SQLite format 3";
  junk += std::string(4096, '\x7f');
  write_file(dir / "index.db", junk);
  AgentProc p({}, {{"MW_HOME", dir.str()}, {"MW_LOCAL_PORT", std::nullopt}});
  // A failed start must do all of the following: end with 1, print no start line, name the file on
  // stderr, leave its bytes untouched and write no runtime.json.
  EXPECT_EQ(p.wait(20), 1);
  EXPECT_TRUE(p.out().empty()) << "no start line for a failed start";
  EXPECT_NE(p.err().find("index.db"), std::string::npos) << p.err();
  EXPECT_EQ(read_file(dir / "index.db"), junk);
  EXPECT_FALSE(fs::exists(dir / "runtime.json"));
}
