// The local HTTP JSON API on 127.0.0.1 through which the desktop UI drives the agent:
// the token, runtime.json, the body rules, the answer envelope and the error mapping.
#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/json.h"

namespace mw {

class Agent;
namespace net {
class HttpServer;
class ServerRequest;
class ServerResponse;
}  // namespace net

namespace local {

inline constexpr std::size_t MAXBODY = 2097152;

class Api {
 public:
  // An unstarted API for `agent`; `port` 0 lets the system choose. The token comes
  // from MW_LOCAL_TOKEN or 24 secure random bytes (URL-safe Base64, 32 characters).
  Api(Agent& agent, int port);
  // Stops, then waits for the requests still running (they use the agent).
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Binds (falling back to any free port), serves on the thread "mw-api", writes
  // runtime.json; returns info().
  Json start();
  // Stops serving and removes runtime.json when it names this process. Requests in
  // progress are not waited for.
  void stop();
  // {port, url}
  Json info() const;

  // Until release(), every request but the ping waits: the process can print
  // its start line as soon as the port listens and start the agent's slower
  // parts after it, and no request sees an agent that is half started.
  // release() with an error answers the waiting and later requests as
  // unexpected errors with that text.
  void hold();
  void release(const std::string& error = "");

  const std::string& token() const { return token_; }
  int port() const { return port_; }

  // One request, as the server thread hands it over (public for the server glue). A
  // client that went away is not an error: it is neither answered nor logged.
  void handle(net::ServerRequest& req, net::ServerResponse& res);

 private:
  void answer(net::ServerRequest& req, net::ServerResponse& res);
  void wait_released();
  bool authorized(net::ServerRequest& req) const;

  Agent& agent_;
  int port_;
  std::string token_;
  std::unique_ptr<net::HttpServer> srv_;
  bool stopped_ = false;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool held_ = false;
  std::string start_error_;
  // Not held and started without an error: requests pass without taking the lock.
  std::atomic<bool> open_{true};
};

}  // namespace local
}  // namespace mw
