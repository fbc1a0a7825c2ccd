// The fake service (tests/peers/fake-service.js) for one test: started on free
// loopback ports in the constructor, stopped in the destructor (also when the test
// fails; the node process also ends by itself if the test process dies).
#pragma once
#include <string>
#include <sys/types.h>

#include "util/json.h"

namespace mw::test {

class FakeService {
 public:
  // `tls_dir`: serve HTTPS with server.pem/server.key from that folder (see test_ca()).
  // `host`: the loopback address of the service port (the control port is always
  // 127.0.0.1). Throws std::runtime_error when node cannot be started or is not ready.
  explicit FakeService(const std::string& tls_dir = "", const std::string& host = "127.0.0.1");
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://HOST:PORT"; with TLS "https://HOST:PORT", HOST being "localhost" for
  // 127.0.0.1 (the name the test certificate holds).
  std::string url() const;
  int port() const { return port_; }

  // Every request the service routes received, oldest first: objects with method,
  // path (raw), query, headers (lower-case names), body (text) and json.
  Json requests();
  // Forgets records, rules and the built-in service's state.
  void reset();
  // Adds an answer rule (see the script's header: status, json, body, hang, stall,
  // huge, close, delay_ms, times, method, path, prefix).
  void script(const Json& rule);
  // Queues tasks for GET /api/agent/tasks.
  void add_tasks(const Json& tasks);
  // The built-in service's state (accounts, tokens, devices, providers, stitches,
  // logs, tasks, done, syncs, cloud, codes).
  Json state();

  // The code that registration accepts.
  static constexpr const char* kRegisterCode = "135790";

 private:
  void stop();
  Json control(const std::string& method, const std::string& path, const std::string& body = "");

  bool tls_ = false;
  std::string host_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  int control_port_ = 0;
};

// A throw-away CA and server certificate for 127.0.0.1/localhost, made once per test
// process in its own folder (tests/support/testca.sh); returns that folder, which
// holds ca.pem, server.pem and server.key.
std::string test_ca();

}  // namespace mw::test
