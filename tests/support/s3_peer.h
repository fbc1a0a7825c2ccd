// A real S3 endpoint for tests: s3rver on a free loopback port with a temporary data
// folder and pre-created buckets, behind the strict SigV4 gate (which checks every
// signature and payload hash that s3rver alone would accept).
//
// Both programs are stopped when the peer is destroyed, also when a test fails; they
// also die with the test process.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.h"  // free_port
#include "util/json.h"

namespace mw::test {

// One child process started without a shell, its output in `log_file`.
// Killed (SIGTERM, then SIGKILL) and reaped on stop() or destruction.
class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { stop(); }

  // Starts argv[0] (looked up in PATH). Throws std::runtime_error when it cannot.
  void start(const std::vector<std::string>& argv, const std::filesystem::path& log_file);
  void stop();
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until 127.0.0.1:port answers an HTTP request (any status). False on time-out.
bool wait_http(int port, double seconds = 20);
// Waits until 127.0.0.1:port accepts a connection (for TLS peers). False on time-out.
bool wait_tcp(int port, double seconds = 20);

// The project's test peers (tests/peers): npm modules, the gate and the fault proxy.
std::filesystem::path peers_dir();
std::filesystem::path gate_script();

class S3Peer {
 public:
  struct Options {
    std::vector<std::string> buckets = {"testbucket", "other-bucket"};
    bool gate = true;            // false: clients talk to s3rver directly
    std::string key = "S3RVER";  // credentials the gate accepts (--key/--secret)
    std::string secret = "S3RVER";
    std::string region;        // the gate demands this region when set
    std::string prefix;        // endpoint path prefix the gate strips ("/pfx")
    std::string vhost_domain;  // e.g. "s3.localhost" for virtual-hosted style
  };

  S3Peer() : S3Peer(Options{}) {}
  explicit S3Peer(Options opt);  // starts both programs; throws when they do not come up
  ~S3Peer();
  S3Peer(const S3Peer&) = delete;
  S3Peer& operator=(const S3Peer&) = delete;

  // "http://127.0.0.1:PORT" plus the prefix (or "http://<vhost_domain>:PORT" in
  // virtual-hosted mode): what a provider record's endpoint should hold.
  std::string endpoint() const;
  // s3rver itself, for reference clients that need no verification.
  std::string backend_endpoint() const {
    return "http://127.0.0.1:" + std::to_string(s3rver_port_);
  }
  int port() const { return opt_.gate ? gate_port_ : s3rver_port_; }
  const std::string& key() const { return opt_.key; }
  const std::string& secret() const { return opt_.secret; }
  const std::string& bucket() const { return opt_.buckets.front(); }
  // The temporary folder: s3rver's data in "data", the programs' output in *.log.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  Options opt_;
  std::filesystem::path dir_;
  int s3rver_port_ = 0;
  int gate_port_ = 0;
  PeerProcess s3rver_, gate_;
};

// tests/peers/fault-proxy.js in front of an S3 endpoint on `upstream`: passes requests
// on unchanged until a rule tells it to fail some of them (see the script's header).
class FaultProxy {
 public:
  explicit FaultProxy(int upstream);  // throws when the proxy does not come up
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // POST /__proxy/<route> with the JSON body; throws unless the proxy accepts it.
  void control(const std::string& route, const Json& body);

 private:
  std::filesystem::path dir_;
  int port_;
  PeerProcess proc_;
};

}  // namespace mw::test
