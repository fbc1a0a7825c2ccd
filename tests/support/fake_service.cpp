/*
 * Starts the node fake service as a child process, learns its two ports from the first line the
 * child writes, and talks to its control port with plain HTTP requests. The constructor spawns
 * node with pipes on its stdin and stdout, reads a "LISTEN <port> <control>" line within 15
 * seconds, then keeps only the stdin pipe. stop() closes that pipe, kills the child and reaps it,
 * and runs from the destructor and from a failed constructor. Each control helper makes one
 * request and parses the JSON reply body. test_ca() builds the certificate folder once per test
 * process.
 */
#include "support/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

// The child gets the test process's own environment through this.
extern char** environ;

namespace mw::test {

namespace {

// Reads one line from `fd` within `seconds`.
std::string read_line(int fd, double seconds) {
  // Reads one byte at a time, so nothing after the newline is taken from the pipe; the deadline is
  // fixed once, so poll timeouts only shrink the time left.
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("fake service: no LISTEN line in time");
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or fails loops back to the deadline check instead of reading.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    // End of file means the child closed stdout or exited before printing the line.
    if (n <= 0) throw std::runtime_error("fake service: exited before it was ready");
    if (c == '\n') return line;
    line += c;
  }
}

// One HTTP/1.1 exchange with Connection: close on the loopback control port. Kept
// independent of the agent's own HTTP client, so a fault there cannot hide here.
std::string http_exchange(int port, const std::string& method, const std::string& path,
                          const std::string& body) {
  // Connection: close lets the reply be read until the server closes; SO_RCVTIMEO bounds each recv
  // to 10 seconds, so a stuck service cannot hang the test.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) throw std::runtime_error("fake service: socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    throw std::runtime_error("fake service: control port refused");
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t off = 0;
  while (off < req.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(s, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(s);
  // Only a reply that starts with exactly "HTTP/1.1 200" and has a blank line after its head
  // counts; the body is returned as raw bytes, without any decoding of its framing.
  auto head_end = out.find("\r\n\r\n");
  if (out.compare(0, 12, "HTTP/1.1 200") != 0 || head_end == std::string::npos)
    throw std::runtime_error("fake service: control request failed: " + out.substr(0, 200));
  return out.substr(head_end + 4);
}

}  // namespace

FakeService::FakeService(const std::string& tls_dir, const std::string& host)
    : tls_(!tls_dir.empty()), host_(host) {
  // MW_SOURCE_DIR is a build-time define naming the source tree.
  std::string script = std::string(MW_SOURCE_DIR) + "/tests/peers/fake-service.js";
  std::vector<std::string> args = {"node", script, "--host", host};
  if (tls_) {
    args.push_back("--tls");
    args.push_back(tls_dir);
  }
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must outlive the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies onto fds 0 and 1 do
  // not carry the flag, so only those reach node.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("fake service: pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("fake service: pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The write end stays open for the child's whole life and is closed only by stop().
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    ::close(stdin_fd_);
    // pid_ may hold no valid id after a failed spawn, so it is reset to keep stop() from killing
    // it.
    pid_ = -1;
    throw std::runtime_error(std::string("fake service: cannot start node: ") + std::strerror(rc));
  }
  try {
    std::string line = read_line(out[0], 15);
    // Both ports must parse, e.g. "LISTEN 40123 40124"; anything else throws and stops the child.
    if (std::sscanf(line.c_str(), "LISTEN %d %d", &port_, &control_port_) != 2)
      throw std::runtime_error("fake service: unexpected line: " + line);
  } catch (...) {
    ::close(out[0]);
    stop();
    throw;
  }
  ::close(out[0]);
}

FakeService::~FakeService() { stop(); }

// Kills with SIGKILL and then waits, so no zombie is left; fields are reset, so a second call does
// nothing.
void FakeService::stop() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  pid_ = -1;
}

std::string FakeService::url() const {
  std::string host = tls_ && host_ == "127.0.0.1" ? "localhost" : host_;
  return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

Json FakeService::control(const std::string& method, const std::string& path,
                          const std::string& body) {
  // Throws from http_exchange on any non-200 reply before parsing.
  return parse_json(http_exchange(control_port_, method, path, body));
}

Json FakeService::requests() { return control("GET", "/__requests"); }
void FakeService::reset() { control("POST", "/__reset"); }
void FakeService::script(const Json& rule) { control("POST", "/__script", rule.dump()); }
void FakeService::add_tasks(const Json& tasks) { control("POST", "/__tasks", tasks.dump()); }
Json FakeService::state() { return control("GET", "/__state"); }

std::string test_ca() {
  // The folder name holds the process id, so parallel test processes get separate folders; when
  // the script fails, call_once does not mark the flag, so a later call retries.
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] {
    auto d = std::filesystem::temp_directory_path() /
             ("mw-testca-" + std::to_string(::getpid()));
    std::string cmd = std::string("bash '") + MW_SOURCE_DIR + "/tests/support/testca.sh' '" +
                      d.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("testca.sh failed");
    dir = d.string();
    // Removed when the test process ends.
    static struct Cleanup {
      std::filesystem::path p;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } cleanup{d};
  });
  return dir;
}

}  // namespace mw::test
