/*
 * Starts Node-based test servers as child processes and waits until they answer on loopback.
 * PeerProcess forks and execs one program with its output in a log file. It sends SIGTERM and then
 * SIGKILL on stop, and it reaps the child. S3Peer makes a temporary folder and starts s3rver on a
 * free port. When the gate is on, it also starts the SigV4 gate in front of s3rver, sharing the
 * same data folder. FaultProxy starts the fault proxy in front of a given port, and control()
 * sends it rules over HTTP.
 */
#include "support/s3_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "net/http_client.h"

namespace fs = std::filesystem;

namespace mw::test {

void PeerProcess::start(const std::vector<std::string>& argv, const fs::path& log_file) {
  // Any child started earlier is stopped and reaped first, so one PeerProcess never leaves a
  // running program behind.
  stop();
  std::vector<char*> args;
  // execvp takes non-const pointers but does not change the strings; they stay alive in `argv`
  // until exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // O_CLOEXEC closes this descriptor in the child at exec, while the dup2 copies on stdout and
  // stderr stay open.
  int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) throw std::runtime_error("cannot open " + log_file.string());
  // Taken before fork, so the child can tell whether its parent already died before
  // PR_SET_PDEATHSIG was set.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // A peer must not outlive a test process that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent exited between fork and prctl, the death signal would never come, so the child
    // gives up at once.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // Standard input comes from /dev/null, so a peer never reads the test's terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(log);
  // A failed execvp shows up only as a child that exits with 127 soon after; start() itself still
  // succeeds, and the following wait_http times out.
  pid_ = pid;
}

bool PeerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG never blocks; once waitpid returns the child, it has been reaped and pid_ is cleared,
  // and any other answer counts as still running.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void PeerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 50 polls of 100 ms give the peer about 5 s to exit after SIGTERM before it is killed.
  for (int i = 0; i < 50; ++i) {  // up to 5 s for a clean exit
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Clearing pid_ makes later stop() calls, including the one in the destructor, do nothing.
  pid_ = -1;
}

namespace {

int connect_loopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool http_answers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A two-second receive time-out keeps a peer that accepts but never replies from blocking the
  // wait loop.
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 with no keep-alive; sizeof req - 1 leaves out the terminating NUL. Any reply
    // starting with "HTTP/" counts, whatever its status.
    const char req[] = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    char buf[16];
    if (::send(s, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1))
      ok = ::recv(s, buf, sizeof buf, 0) >= 5 && std::memcmp(buf, "HTTP/", 5) == 0;
  }
  ::close(s);
  return ok;
}

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "mw-s3peer-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

// Polls every 50 ms until the deadline; a seconds value of 0 or less returns false without trying
// once.
bool wait_http(int port, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (http_answers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool wait_tcp(int port, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    int s = connect_loopback(port);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

fs::path peers_dir() { return fs::path(MW_SOURCE_DIR) / "tests" / "peers"; }
fs::path gate_script() { return peers_dir() / "sigv4-gate.js"; }

S3Peer::S3Peer(Options opt) : opt_(std::move(opt)) {
  fs::path s3rver_js = peers_dir() / "node_modules" / "s3rver" / "bin" / "s3rver.js";
  if (!fs::exists(s3rver_js))
    throw std::runtime_error("s3rver is not installed: run scripts/deps (" + s3rver_js.string() +
                             ")");
  if (opt_.gate && !fs::exists(gate_script()))
    throw std::runtime_error("sigv4-gate.js not found at " + gate_script().string());
  // The prerequisites are checked first, so a missing install throws before any folder exists.
  dir_ = make_temp_dir();
  fs::create_directories(dir_ / "data");
  // A constructor that throws gets no destructor call, so this block stops whatever has started
  // and removes the folder before rethrowing.
  try {
    s3rver_port_ = free_port();
    std::vector<std::string> argv = {
        "node",     s3rver_js.string(),   "-d",       (dir_ / "data").string(),
        "-a",       "127.0.0.1",          "-p",       std::to_string(s3rver_port_),
        "--silent", "--service-endpoint", "localhost"};
    for (const auto& b : opt_.buckets) {
      argv.push_back("--configure-bucket");
      argv.push_back(b);
    }
    s3rver_.start(argv, dir_ / "s3rver.log");
    if (!wait_http(s3rver_port_))
      throw std::runtime_error("s3rver did not start; see " + (dir_ / "s3rver.log").string());
    if (opt_.gate) {
      gate_port_ = free_port();
      std::vector<std::string> g = {"node",      gate_script().string(),
                                    "--listen",  std::to_string(gate_port_),
                                    "--backend", std::to_string(s3rver_port_),
                                    "--data",    (dir_ / "data").string(),
                                    "--key",     opt_.key,
                                    "--secret",  opt_.secret};
      // Optional gate flags are passed only when set; an empty option leaves the gate at its own
      // default.
      if (!opt_.region.empty()) g.insert(g.end(), {"--region", opt_.region});
      if (!opt_.prefix.empty()) g.insert(g.end(), {"--prefix", opt_.prefix});
      if (!opt_.vhost_domain.empty()) g.insert(g.end(), {"--vhost-domain", opt_.vhost_domain});
      gate_.start(g, dir_ / "gate.log");
      if (!wait_http(gate_port_))
        throw std::runtime_error("sigv4-gate did not start; see " + (dir_ / "gate.log").string());
    }
  } catch (...) {
    gate_.stop();
    s3rver_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

// The gate is stopped before the s3rver it forwards to; errors from removing the folder are
// ignored so the destructor never throws.
S3Peer::~S3Peer() {
  gate_.stop();
  s3rver_.stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string S3Peer::endpoint() const {
  std::string host = opt_.vhost_domain.empty() ? "127.0.0.1" : opt_.vhost_domain;
  return "http://" + host + ":" + std::to_string(port()) + opt_.prefix;
}

FaultProxy::FaultProxy(int upstream) : dir_(make_temp_dir()), port_(free_port()) {
  proc_.start({"node", (peers_dir() / "fault-proxy.js").string(), "--listen", std::to_string(port_),
               "--upstream", std::to_string(upstream)},
              dir_ / "proxy.log");
  // When the proxy never answers, the child and the folder are cleaned up here, because the
  // destructor will not run.
  if (!wait_http(port_)) {
    proc_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw std::runtime_error("fault proxy did not start");
  }
}

FaultProxy::~FaultProxy() {
  proc_.stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Any status other than 200 is treated as a refused rule.
void FaultProxy::control(const std::string& route, const Json& body) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = endpoint() + "/__proxy/" + route;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = dump(body);
  if (net::fetch(req).status != 200) throw std::runtime_error("fault proxy refused " + route);
}

}  // namespace mw::test
