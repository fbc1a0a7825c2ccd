#include "localapi/api.h"

#include <cxxabi.h>
#include <exception>
#include <typeinfo>

#include "agent/agent.h"
#include "localapi/body.h"
#include "localapi/routes.h"
#include "net/http_server.h"
#include "remote/api_error.h"
#include "s3/s3.h"
#include "sys/process.h"
#include "volc/volc.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace mw::local {

namespace {

const net::Headers& json_headers() {
  // Content-Length is filled in by the server at this position.
  static const net::Headers h = {{"Content-Type", "application/json; charset=utf-8"},
                                 {"Content-Length", ""},
                                 {"Cache-Control", "no-store"},
                                 {"X-Content-Type-Options", "nosniff"}};
  return h;
}

void send(net::ServerResponse& res, int status, const Json& body, bool keep_alive) {
  res.send(status, json_headers(), dump(body), keep_alive);
}

// What a C++ error can offer as its trace: the dynamic type and the message.
std::string trace_of(const std::exception& e) {
  int st = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &st);
  std::string t = std::string("  ") + (st == 0 && name ? name : typeid(e).name()) + ": " + e.what();
  std::free(name);
  return t;
}

}  // namespace

Api::Api(Agent& agent, int port) : agent_(agent), port_(port) {
  auto t = agent_.sys().getenv("MW_LOCAL_TOKEN");
  token_ = (t && !t->empty()) ? *t : b64url(random_bytes(24));
}

Api::~Api() {
  stop();
  // Waits for requests still running: they use this object and the agent.
  srv_.reset();
}

Json Api::info() const {
  return Json{{"port", port_}, {"url", "http://127.0.0.1:" + std::to_string(port_)}};
}

Json Api::start() {
  net::ServerOptions opts;
  opts.server_name = std::string("MarrowickLocal/") + MW_VERSION;
  opts.allowed_methods = {"GET", "POST", "DELETE"};
  opts.on_error = [](const std::string& peer, const std::string& what) {
    log("local api error from " + peer + "\n" + what);
  };
  auto srv = std::make_unique<net::HttpServer>(
      [this](net::ServerRequest& q, net::ServerResponse& s) { handle(q, s); }, opts);
  try {
    port_ = srv->bind("127.0.0.1", port_);
  } catch (const std::exception&) {
    port_ = srv->bind("127.0.0.1", 0);
  }
  srv->start("mw-api");
  srv_ = std::move(srv);
  stopped_ = false;
  Json rt = Json::object();
  rt["port"] = port_;
  rt["token"] = token_;
  rt["pid"] = current_pid();
  rt["version"] = MW_VERSION;
  rt["started_at"] = now();
  rt["url"] = info()["url"];
  // Not flushed to the disk: after a crash the record is stale whatever it holds, and
  // the next start checks it against a live process and a ping anyway.
  save_json(path("runtime.json"), rt, false);
  logf("local api: 127.0.0.1:%d", port_);
  return info();
}

void Api::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The server object stays until this API is destroyed: requests in progress are not
  // waited for here, and they still run on it.
  try {
    if (srv_) srv_->stop();
  } catch (...) {
  }
  try {
    Json rt = load_json(path("runtime.json"));
    auto pid = rt.find("pid");
    if (pid != rt.end() && pid->is_number_integer() && pid->get<long>() == current_pid()) {
      std::error_code ec;
      std::filesystem::remove(path("runtime.json"), ec);
    }
  } catch (...) {
  }
}

void Api::hold() {
  std::lock_guard<std::mutex> g(gate_mu_);
  held_ = true;
  open_.store(false);
}

void Api::release(const std::string& error) {
  {
    std::lock_guard<std::mutex> g(gate_mu_);
    held_ = false;
    start_error_ = error;
    open_.store(error.empty());
  }
  gate_cv_.notify_all();
}

void Api::wait_released() {
  // Every request but the ping comes here: once the agent has started, a lock per
  // request would only make the connection threads queue for it.
  if (open_.load()) return;
  std::unique_lock<std::mutex> g(gate_mu_);
  gate_cv_.wait(g, [this] { return !held_; });
  if (!start_error_.empty()) throw std::runtime_error(start_error_);
}

bool Api::authorized(net::ServerRequest& req) const {
  std::string given;
  if (auto h = req.header("X-MW-Token"); h && !h->empty()) {
    given = *h;
  } else if (auto a = req.header("Authorization"); a && a->rfind("Bearer ", 0) == 0) {
    given = a->substr(7);
  }
  return !given.empty() && secure_equal(given, token_);
}

void Api::handle(net::ServerRequest& req, net::ServerResponse& res) {
  try {
    answer(req, res);
  } catch (const net::ConnectionLost&) {
    // The client closed or reset the connection, or stalled past the time-out: nobody
    // is left to answer, and nothing failed on this side.
  }
}

void Api::answer(net::ServerRequest& req, net::ServerResponse& res) {
  const std::string& target = req.target();
  auto qpos = target.find('?');
  std::string raw_path = target.substr(0, qpos);
  std::string qs = qpos == std::string::npos ? "" : target.substr(qpos + 1);
  Request r;
  r.method = req.method();
  r.path = pct_decode(raw_path);

  if (r.path == "/api/ping") {
    send(res, 200, Json{{"ok", true}, {"app", "Marrowick"}, {"version", MW_VERSION}}, true);
    return;
  }
  try {
    if (!authorized(req)) {
      send(res, 401, Json{{"ok", false}, {"error", "本地接口未授权"}}, true);
      return;
    }
    wait_released();
    r.query = parse_query(qs);
    if (r.method == "POST" || r.method == "DELETE") r.body = read_body(req);
    Reply rep = route(agent_, r, raw_path);
    Json out = rep.body.is_object() ? std::move(rep.body) : Json::object();
    if (!out.contains("ok")) out["ok"] = true;
    send(res, rep.status, out, false);
  } catch (const net::ConnectionLost&) {
    throw;
  } catch (const remote::ApiError& e) {
    logf("local api remote error: %s", e.msg);
    int status = e.code >= 400 && e.code <= 499 ? e.code : 400;
    send(res, status, Json{{"ok", false}, {"error", e.msg}, {"data", e.data}}, false);
  } catch (const AgentError& e) {
    send(res, 400, Json{{"ok", false}, {"error", e.what()}}, false);
  } catch (const S3Error& e) {
    send(res, 400, Json{{"ok", false}, {"error", e.what()}}, false);
  } catch (const VolcError& e) {
    send(res, 400, Json{{"ok", false}, {"error", e.what()}}, false);
  } catch (const std::exception& e) {
    log(std::string("local api error: ") + e.what() + "\n" + trace_of(e));
    if (!res.started())
      send(res, 500, Json{{"ok", false}, {"error", std::string("本地服务异常：") + e.what()}}, false);
  }
}

}  // namespace mw::local
