// Runs the real marrowick binary for integration tests, as the desktop UI would:
// start it with an environment, read its start line, talk HTTP to it, stop it.
#pragma once
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "util/json.h"

namespace mw::test {

std::string agent_binary();

class AgentProc {
 public:
  // Starts the binary with `args` and the current environment changed by `env`
  // (a nullopt value unsets the variable). Does not wait for anything.
  AgentProc(const std::vector<std::string>& args,
            const std::map<std::string, std::optional<std::string>>& env);
  ~AgentProc();  // kills the process if it still runs
  AgentProc(const AgentProc&) = delete;
  AgentProc& operator=(const AgentProc&) = delete;

  // The first line on standard output ("" when none came within the time).
  std::string line(double timeout_s = 20);
  // Waits for the exit; returns the exit status, or -1 when it did not end in time.
  int wait(double timeout_s = 20);
  // Everything on standard error so far (after wait(): all of it).
  std::string err();
  std::string out();
  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  void pump(double timeout_s, bool until_line);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  int status_ = -1;
  bool exited_ = false;
};

// A started agent with its port and token, for endpoint tests.
struct Running {
  std::unique_ptr<AgentProc> proc;
  int port = 0;
  std::string token;
  std::string home;
  Json start_line;
};
// Starts an agent on `home` with MW_LOCAL_TOKEN `token`; asserts on a bad start.
Running start_agent(const std::string& home, const std::string& token = "test-token-0123456789",
                    const std::map<std::string, std::optional<std::string>>& env = {});

// One HTTP call to 127.0.0.1:port. `token` empty: none sent.
net::ClientResponse call(int port, const std::string& method, const std::string& target,
                         const std::string& token, const std::string& body = "",
                         net::Headers headers = {});

// Sends raw bytes to 127.0.0.1:port and returns what comes back until the server
// closes or `timeout_s` passes without data. `closed` tells which.
std::string raw_exchange(int port, const std::string& bytes, double timeout_s, bool* closed = nullptr);

}  // namespace mw::test
