#include "support/dead_pid.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace mw::test {

long dead_pid() {
  // Ids are handed out in rising order, so the one just freed is rarely taken again at
  // once; should it be, the next child gives another.
  for (int attempt = 0; attempt < 100; attempt++) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) ::_exit(0);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) return pid;
  }
  throw std::runtime_error("no free process id found");
}

}  // namespace mw::test
