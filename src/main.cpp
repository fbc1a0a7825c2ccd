// The agent's entry: command line, single-instance check, start and stop order.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "drive/repair.h"
#include "localapi/api.h"
#include "net/http_client.h"
#include "sys/process.h"
#include "sys/sys.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/json.h"
#include "util/locale.h"
#include "util/text.h"

namespace {

// What connection threads use lives until the process ends: a request may still run
// when the stop steps are done (a slow service call, say), and the process then ends
// without destroying anything under it.
struct Process {
  std::unique_ptr<mw::Agent> agent;
  std::unique_ptr<mw::local::Api> api;
};

void print_line(const mw::Json& j) {
  std::string line = mw::dump_line(j) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::int64_t int_of(const mw::Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return mw::parse_int(v.get<std::string>()).value_or(0);
  return 0;
}

// The instance that runtime.json names, when it answers our ping and its process lives.
std::optional<mw::Json> running(mw::Sys& sys) {
  mw::Json rt = mw::load_json(mw::path("runtime.json"), mw::Json());
  if (!rt.is_object()) return std::nullopt;
  std::int64_t pid = int_of(rt.value("pid", mw::Json()));
  std::int64_t port = int_of(rt.value("port", mw::Json()));
  if (pid == 0 || port == 0 || port < 0 || port > 65535) return std::nullopt;
  // Both tests must pass; the process comes first because it costs nothing, while the
  // ping loads the HTTP library: a record left by a crash is passed over without it.
  if (!sys.pid_alive(static_cast<long>(pid))) return std::nullopt;
  try {
    mw::net::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/ping";
    req.connect_timeout = 1.2;
    req.read_timeout = 1.2;
    req.max_body = 65536;
    auto res = mw::net::fetch(req);
    if (res.status < 200 || res.status >= 300) return std::nullopt;
    mw::Json body = mw::parse_json(res.body);
    if (!body.is_object() || body.value("ok", mw::Json()) != mw::Json(true) ||
        body.value("app", mw::Json()) != mw::Json("Marrowick"))
      return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return mw::Json{{"ok", true}, {"already", true}, {"port", port}, {"pid", pid}};
}

int run(const std::vector<std::string>& args, Process& process) {
  mw::Sys& sys = mw::sys_default();
  int default_port = 0;
  if (auto env = sys.getenv("MW_LOCAL_PORT"); env && !env->empty()) {
    auto n = mw::parse_int(*env);
    if (!n || *n < INT32_MIN || *n > INT32_MAX) {
      std::fprintf(stderr, "MW_LOCAL_PORT 不是整数：%s\n", env->c_str());
      return 1;
    }
    default_port = static_cast<int>(*n);
  }

  CLI::App app("麦洛维桌面代理", "marrowick");
  int port = default_port;
  std::string home;
  bool version = false;
  app.add_option("--port", port, "本地 API 端口，0 为自动");
  app.add_option("--home", home, "数据目录");
  app.add_flag("--version", version);
  // The elevated half of the WebDAV client repair; not listed in the help.
  bool repair_webdav = false;
  std::string repair_dir, repair_out;
  app.add_flag("--repair-webdav", repair_webdav)->group("");
  app.add_option("--repair-dir", repair_dir)->group("");
  app.add_option("--repair-out", repair_out)->group("");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << e.what() << std::endl;
    return 2;
  }

  if (version) {
    std::printf("%s\n", MW_VERSION);
    return 0;
  }
  if (repair_webdav) return mw::repair_child(repair_dir, repair_out, sys);

  try {
    // Child processes inherit the data directory along with the rest of the environment.
    if (!home.empty())
      mw::set_env("MW_HOME", mw::utf8(std::filesystem::absolute(mw::fs_path(home)).lexically_normal()));
    mw::ensure();
    if (auto other = running(sys)) {
      print_line(*other);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  try {
    process.agent = std::make_unique<mw::Agent>(sys);
    process.api = std::make_unique<mw::local::Api>(*process.agent, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  mw::Agent& agent = *process.agent;
  mw::local::Api& api = *process.api;

  mw::watch_stop_requests();
  int status = 0;
  try {
    // The UI waits for the start line, so it goes out as soon as the port
    // listens and the token works. The agent's start (the drive with its
    // credentials from the platform's store, the heartbeat) follows; requests
    // wait for it meanwhile.
    api.hold();
    mw::Json info = api.start();
    print_line(mw::Json{{"ok", true}, {"version", MW_VERSION}, {"port", info["port"]},
                        {"pid", mw::current_pid()}});
    try {
      agent.start();
    } catch (const std::exception& e) {
      api.release(e.what());
      throw;
    }
    api.release();
    while (!mw::stop_requested()) std::this_thread::sleep_for(std::chrono::seconds(1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  api.stop();
  agent.stop();
  // Jobs already queued or running finish before the process ends.
  agent.jobs().join();
  mw::stop_finished();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  mw::use_utf8_locale();
  Process process;
  int status = run(mw::command_line(argc, argv), process);
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads are detached and may still be inside a request: end the process
  // without destroying the agent, the API or static objects under them.
  std::_Exit(status);
}
