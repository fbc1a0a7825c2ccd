// The running process on Linux and macOS.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "sys/process.h"

namespace mw {

namespace {

// A volatile sig_atomic_t is what a signal handler may portably write; stop_requested reads it.
volatile std::sig_atomic_t g_stop = 0;

// Only sets the flag, since a handler may do little else safely.
void on_stop_signal(int) { g_stop = 1; }

}  // namespace

std::vector<std::string> command_line(int argc, char **argv) {
  return std::vector<std::string>(argv, argv + argc);
}

long current_pid() { return static_cast<long>(::getpid()); }

void set_env(const std::string &name, const std::string &value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void name_this_thread(const std::string &name) {
  // Linux rejects names over 15 bytes, hence the cut; macOS names only the calling thread.
  if (name.empty()) return;
#ifdef __APPLE__
  ::pthread_setname_np(name.substr(0, 63).c_str());
#else
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#endif
}

bool watch_stop_requests() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  bool ok = ::sigaction(SIGTERM, &sa, nullptr) == 0;
  // The SIGINT handler is installed even when the SIGTERM one failed.
  ok = ::sigaction(SIGINT, &sa, nullptr) == 0 && ok;
  std::signal(SIGPIPE, SIG_IGN);
  return ok;
}

bool stop_requested() { return g_stop != 0; }

// POSIX signals leave the process running, so nothing waits for this.
void stop_finished() {}

}  // namespace mw
