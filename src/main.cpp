// The agent's entry: command line, single-instance check, start and stop order.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "localapi/api.h"
#include "net/http_client.h"
#include "sys/sys.h"
#include "util/home.h"
#include "util/json.h"
#include "util/text.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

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
  if (!sys.pid_alive(static_cast<long>(pid))) return std::nullopt;
  return mw::Json{{"ok", true}, {"already", true}, {"port", port}, {"pid", pid}};
}

int run(int argc, char** argv) {
  int default_port = 0;
  if (const char* env = std::getenv("MW_LOCAL_PORT"); env && *env) {
    auto n = mw::parse_int(env);
    if (!n || *n < INT32_MIN || *n > INT32_MAX) {
      std::fprintf(stderr, "MW_LOCAL_PORT 不是整数：%s\n", env);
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
  try {
    app.parse(argc, argv);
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

  mw::Sys& sys = mw::sys_default();
  try {
    if (!home.empty()) {
      std::string abs = std::filesystem::absolute(home).lexically_normal().string();
      ::setenv("MW_HOME", abs.c_str(), 1);
    }
    mw::ensure();
    if (auto other = running(sys)) {
      print_line(*other);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  std::unique_ptr<mw::Agent> agent;
  std::unique_ptr<mw::local::Api> api;
  try {
    agent = std::make_unique<mw::Agent>(sys);
    api = std::make_unique<mw::local::Api>(*agent, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  try {
    agent->start();
    mw::Json info = api->start();
    print_line(mw::Json{{"ok", true}, {"version", MW_VERSION}, {"port", info["port"]},
                        {"pid", static_cast<long>(::getpid())}});
    while (!g_stop) std::this_thread::sleep_for(std::chrono::seconds(1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  api->stop();
  agent->stop();
  // Jobs already queued or running finish before the process ends.
  agent->jobs().join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  int status = run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection and heartbeat threads are detached background threads; end the process
  // without running static destructors under them.
  std::_Exit(status);
}
