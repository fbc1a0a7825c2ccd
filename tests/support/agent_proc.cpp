/*
 * Launches the agent binary as a child process with a built environment and pipes on its standard
 * output and error, then gathers output and exit status by polling. pump is the only code that
 * reads those pipes and reaps the child, and line, wait, err and out all go through it, so output
 * piles up in out_ and err_ and the exit is recorded exactly once. start_agent adds the home and
 * token variables, then reads the port from the JSON start line; call and raw_exchange talk to
 * that port on loopback.
 */
#include "support/agent_proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/needs.h"

extern char** environ;

namespace mw::test {

namespace {
double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

std::string agent_binary() { return std::string(MW_BINARY_DIR) + "/src/marrowick"; }

AgentProc::AgentProc(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> e;
  // The current environment is copied into a map so later settings replace a variable by name;
  // entries with no '=' are dropped.
  for (char** p = environ; *p; ++p) {
    std::string kv = *p;
    auto eq = kv.find('=');
    if (eq != std::string::npos) e[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Outside keyring.sh the agent must not reach the desktop's own keyring, where its
  // drive credentials would pile up: it gets a bus that is not there (a test may still
  // choose its own).
  if (!have_test_keyring()) e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/mw-no-bus";
  for (auto& [k, v] : env) {
    if (v) e[k] = *v;
    else e.erase(k);
  }
  std::vector<std::string> envs;
  for (auto& [k, v] : e) envs.push_back(k + "=" + v);
  std::vector<std::string> argv_s = {agent_binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());

  // o carries standard output and r carries standard error.
  int o[2], r[2];
  if (pipe(o) != 0 || pipe(r) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(o[1], 1);
    dup2(r[1], 2);
    // The child keeps only descriptors 1 and 2; the parent closes the write ends as well, so a
    // read returns EOF once the child is gone.
    close(o[0]); close(o[1]); close(r[0]); close(r[1]);
    std::vector<char*> av, ev;
    for (auto& s : argv_s) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    // execve does not search PATH, so av[0] must be a full path; if it fails, _exit(127) ends the
    // child without running the parent's copied exit handlers.
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  close(o[1]);
  close(r[1]);
  out_fd_ = o[0];
  err_fd_ = r[0];
}

// A child that was never reaped is killed and reaped, so no process outlives the object.
AgentProc::~AgentProc() {
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void AgentProc::pump(double timeout_s, bool until_line) {
  auto t0 = std::chrono::steady_clock::now();
  while (secs_since(t0) < timeout_s) {
    if (until_line && out_.find('\n') != std::string::npos) return;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = poll(fds, 2, 50);
    bool any_open = false;
    if (n > 0) {
      char buf[65536];
      for (int i = 0; i < 2; ++i) {
        // POLLHUP is read too, so the last bytes written before the child closed its pipes are not
        // lost.
        if (fds[i].revents & (POLLIN | POLLHUP)) {
          ssize_t k = read(fds[i].fd, buf, sizeof buf);
          if (k > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(k));
        }
      }
    }
    if (!exited_) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        // A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) gives
        // 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    any_open = !exited_;
    // Returns once the child is reaped and a 50 ms poll finds no more data.
    if (!any_open && n <= 0) return;  // process gone and pipes drained
  }
}

// The first line is returned without being removed, so repeated calls return the same line.
std::string AgentProc::line(double timeout_s) {
  pump(timeout_s, true);
  auto nl = out_.find('\n');
  return nl == std::string::npos ? "" : out_.substr(0, nl);
}

int AgentProc::wait(double timeout_s) {
  auto t0 = std::chrono::steady_clock::now();
  while (!exited_ && secs_since(t0) < timeout_s) pump(0.1, false);
  // A last 0.2 s pump after the exit collects output still sitting in the pipes.
  if (exited_) pump(0.2, false);
  return exited_ ? status_ : -1;
}

std::string AgentProc::err() { pump(0.05, false); return err_; }
std::string AgentProc::out() { pump(0.05, false); return out_; }

void AgentProc::signal(int sig) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (!exited_) kill(pid_, sig);
}

Running start_agent(const std::string& home, const std::string& token,
                    const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::optional<std::string>> e = env;
  e["MW_HOME"] = home;
  e["MW_LOCAL_TOKEN"] = token;
  // MW_LOCAL_PORT is unset unless the caller gives one; the port is then taken from the start
  // line, and stays 0 when no line came.
  if (!e.count("MW_LOCAL_PORT")) e["MW_LOCAL_PORT"] = std::nullopt;
  Running r;
  r.proc = std::make_unique<AgentProc>(std::vector<std::string>{}, e);
  r.home = home;
  r.token = token;
  std::string l = r.proc->line();
  EXPECT_FALSE(l.empty()) << "no start line; stderr: " << r.proc->err();
  if (l.empty()) return r;
  r.start_line = parse_json(l);
  r.port = r.start_line.value("port", 0);
  return r;
}

net::ClientResponse call(int port, const std::string& method, const std::string& target,
                         const std::string& token, const std::string& body, net::Headers headers) {
  net::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + target;
  req.headers = std::move(headers);
  if (!token.empty()) req.headers.emplace_back("X-MW-Token", token);
  req.body = body;
  req.connect_timeout = 5;
  req.read_timeout = 20;
  return net::fetch(req);
}

std::string raw_exchange(int port, const std::string& bytes, double timeout_s, bool* closed) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test process.
    ssize_t k = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (k <= 0) break;
    sent += static_cast<std::size_t>(k);
  }
  std::string got;
  bool was_closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout applies to each wait for data, not to the whole exchange; a timeout leaves
    // `closed` false, while recv returning 0 or an error sets it.
    int n = poll(&p, 1, static_cast<int>(timeout_s * 1000));
    if (n <= 0) break;
    char buf[65536];
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k <= 0) { was_closed = true; break; }
    got.append(buf, static_cast<std::size_t>(k));
  }
  close(fd);
  if (closed) *closed = was_closed;
  return got;
}

}  // namespace mw::test
