// The OS layer on Linux and macOS: child processes through posix_spawn with both
// outputs read by poll, uname for the system's names, the desktop's "open" command,
// and the credential store of credstore.h. Windows-only facilities answer "none".
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sys/credstore.h"
#include "sys/sys.h"

extern char** environ;

namespace mw {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

// Both ends close on exec, so a child started by another thread at the same moment
// cannot inherit them and keep our pipe open.
void make_pipe(int fds[2]) {
#ifdef __APPLE__
  if (::pipe(fds) != 0) throw std::runtime_error("pipe: " + errno_text(errno));
  for (int i = 0; i < 2; i++) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + errno_text(errno));
#endif
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The exit code, or the negated signal number for a child killed by a signal.
int exit_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

int wait_child(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_status(st);
}

// Owns the spawn attribute objects for the duration of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void throw_start_failure(const std::string& program, int err) {
  throw std::runtime_error(program + ": " + errno_text(err));
}

class PosixSys : public Sys {
  // The deadline of a wait without limit: ten years.
  static constexpr double kNoLimit = 315360000.0;

 public:
  Flavor flavor() const override { return Flavor::Posix; }

  std::string os_name() override { return uname_field(&utsname::sysname); }
  std::string os_release() override { return uname_field(&utsname::release); }

  std::string hostname() override {
    char buf[256] = {};
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
    return buf;
  }
  std::string nodename() override { return uname_field(&utsname::nodename); }

  std::optional<std::string> getenv(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }

  std::string home_dir() override {
    const char* h = std::getenv("HOME");
    if (h && *h) return h;
    struct passwd pw;
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res &&
        res->pw_dir && *res->pw_dir)
      return res->pw_dir;
    return "/";
  }

  std::string cwd() override {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) throw std::runtime_error("getcwd: " + errno_text(errno));
      buf.resize(buf.size() * 2);
    }
    return buf.data();
  }

  std::string expand_env(const std::string& text) override { return text; }

  ProcResult run(const std::vector<std::string>& argv, bool wait, double timeout_s) override {
    if (argv.empty() || argv[0].empty()) throw std::runtime_error("no program to run");
    return wait ? run_waited(argv, timeout_s) : run_detached(argv);
  }

  bool pid_alive(long pid) override {
    // 0 and negative ids address process groups, never one process.
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
  }

  std::uint32_t drive_mask() override { return 0; }
  std::optional<int> drive_type(const std::string&) override { return std::nullopt; }
  std::optional<std::string> reg_read(Hive, const std::string&, const std::string&,
                                      RegView) override {
    return std::nullopt;
  }
  std::vector<std::string> reg_subkeys(Hive, const std::string&, RegView) override { return {}; }

  std::string dpapi_protect(const std::string&) override {
    throw std::runtime_error("DPAPI failed");
  }
  std::string dpapi_unprotect(const std::string&) override {
    throw std::runtime_error("DPAPI failed");
  }

  void cred_put(const std::string& name, const std::string& secret) override {
    credstore::put(name, secret);
  }
  std::optional<std::string> cred_get(const std::string& name) override {
    return credstore::get(name);
  }
  void cred_del(const std::string& name) override { credstore::del(name); }

  void open_default(const std::string& path) override {
#ifdef __APPLE__
    run_detached({"open", path});
#else
    run_detached({"xdg-open", path});
#endif
  }

  int run_elevated(const std::string&, const std::string&, double,
                   const std::string&) override {
    throw std::runtime_error("elevated start is only available on Windows");
  }

  int product_type() override { return 0; }

  std::string windows_dir() override { return ""; }
  ProcResult run_input(const std::vector<std::string>& argv, const std::string& input,
                       double timeout_s) override {
    if (argv.empty() || argv[0].empty()) throw std::runtime_error("no program to run");
    return run_waited(argv, timeout_s > 0 ? timeout_s : kNoLimit, &input);
  }

  std::optional<std::string> to_ansi(const std::string& utf8) override { return utf8; }

  std::optional<std::uint64_t> free_space(const std::string& path) override {
    struct statvfs v {};
    if (::statvfs(path.c_str(), &v) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
  }

  void check_owned_dir(const std::string& top, const std::string& path) override {
    std::string from = path.rfind(top, 0) == 0 ? top : path;
    // `from`, then each deeper folder down to `path`.
    for (std::size_t end = from.size();;) {
      std::string folder = path.substr(0, end);
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0)
        throw std::runtime_error(folder + ": " + std::strerror(errno));
      if (!S_ISDIR(st.st_mode)) throw std::runtime_error("not a real folder: " + folder);
      if (st.st_uid != ::getuid() && st.st_uid != 0)
        throw std::runtime_error("folder belongs to another account: " + folder);
      if (end >= path.size()) return;
      end = path.find('/', end + 1);
      if (end == std::string::npos) end = path.size();
    }
  }

 private:
  static std::string uname_field(char (utsname::*field)[sizeof(utsname::sysname)]) {
    struct utsname u;
    if (::uname(&u) != 0) return "";
    return u.*field;
  }

  // Output discarded, standard input inherited; a thread reaps the child so that it
  // does not linger as a zombie.
  ProcResult run_detached(const std::vector<std::string>& argv) {
    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
    auto cargv = c_argv(argv);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, cargv[0], &s.fa, &s.attr, cargv.data(), environ);
    if (rc != 0) throw_start_failure(argv[0], rc);
    std::thread([pid] { wait_child(pid); }).detach();
    return ProcResult{};
  }

  // The child gets its own process group, so a time-out kills whatever it started too
  // (a script's own children would otherwise keep running and hold the pipes open).
  // With `input`, the child's standard input is a pipe that a thread of ours fills.
  ProcResult run_waited(const std::vector<std::string>& argv, double timeout_s,
                        const std::string* input = nullptr) {
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    try {
      make_pipe(out);
      make_pipe(err);
      if (input) make_pipe(in);
    } catch (...) {
      for (int* p : {out, err, in}) {
        close_fd(p[0]);
        close_fd(p[1]);
      }
      throw;
    }
    pid_t pid = 0;
    int rc;
    {
      SpawnSetup s;
      posix_spawn_file_actions_adddup2(&s.fa, out[1], 1);
      posix_spawn_file_actions_adddup2(&s.fa, err[1], 2);
      if (input) posix_spawn_file_actions_adddup2(&s.fa, in[0], 0);
      posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&s.attr, 0);
      auto cargv = c_argv(argv);
      rc = ::posix_spawnp(&pid, cargv[0], &s.fa, &s.attr, cargv.data(), environ);
    }
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(in[0]);
    if (rc != 0) {
      close_fd(out[0]);
      close_fd(err[0]);
      close_fd(in[1]);
      throw_start_failure(argv[0], rc);
    }
    InputFeeder feeder(in[1], input);

    const auto deadline =
        Clock::now() +
        std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout_s) * 1000.0));
    ProcResult res;
    bool finished = false;
    try {
      // The outputs may end long before the child does (it closed them, or handed them
      // to nothing), so the wait for its exit keeps to the same deadline.
      finished = drain(out[0], err[0], res, deadline) && reap_by(pid, deadline, res.status);
    } catch (...) {
      close_fd(out[0]);
      close_fd(err[0]);
      kill_group(pid);
      throw;
    }
    close_fd(out[0]);
    close_fd(err[0]);
    if (!finished) {
      kill_group(pid);
      throw ProcTimeout("command timed out after " + format_seconds(timeout_s) + " seconds: " +
                        argv[0]);
    }
    return res;
  }

  // Ends the child's group (see run_waited) and reaps the child.
  static void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    wait_child(pid);
  }

  // Reads both pipes until both end; false when the deadline passes first.
  // Writes the input into the child's standard input on a thread of its own and closes
  // the pipe after it; joined (after the child has gone, at the latest) on destruction.
  // A child that stops reading early costs a write error, not the process: SIGPIPE is
  // blocked on that thread, and a thread's own pending signal ends with the thread.
  class InputFeeder {
   public:
    InputFeeder(int fd, const std::string* input) {
      if (fd < 0) return;
      thread_ = std::thread([fd, input] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::size_t at = 0;
        while (at < input->size()) {
          ssize_t put = ::write(fd, input->data() + at, input->size() - at);
          if (put < 0 && errno == EINTR) continue;
          if (put <= 0) break;
          at += static_cast<std::size_t>(put);
        }
        ::close(fd);
      });
    }
    InputFeeder(const InputFeeder&) = delete;
    InputFeeder& operator=(const InputFeeder&) = delete;
    ~InputFeeder() {
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::thread thread_;
  };

  static bool drain(int fd_out, int fd_err, ProcResult& res, Clock::time_point deadline) {
    struct pollfd fds[2] = {{fd_out, POLLIN, 0}, {fd_err, POLLIN, 0}};
    std::string* sinks[2] = {&res.out, &res.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("poll: " + errno_text(errno));
      }
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
        if (got > 0) {
          sinks[i]->append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fds[i].fd = -1;  // poll ignores negative descriptors
          open_count--;
        }
      }
    }
    return true;
  }

  // Reaps the child and stores its status; false when it still runs at the deadline.
  // Polled, because no wait call of POSIX takes a time-out; the steps start short since
  // a child usually exits right after closing its outputs.
  static bool reap_by(pid_t pid, Clock::time_point deadline, int& status) {
    auto step = std::chrono::milliseconds(1);
    for (;;) {
      int st = 0;
      pid_t got = ::waitpid(pid, &st, WNOHANG);
      if (got == pid) {
        status = exit_status(st);
        return true;
      }
      if (got < 0 && errno != EINTR) {
        status = -1;  // already reaped elsewhere: nothing left to wait for or to kill
        return true;
      }
      auto now = Clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
      step = std::min(step * 2, std::chrono::milliseconds(50));
    }
  }

  static std::string format_seconds(double s) {
    char buf[32];
    if (s == std::floor(s))
      std::snprintf(buf, sizeof(buf), "%.0f", s);
    else
      std::snprintf(buf, sizeof(buf), "%g", s);
    return buf;
  }
};

}  // namespace

Sys& sys_default() {
  static PosixSys* sys = new PosixSys();  // never destroyed: detached threads may use it
  return *sys;
}

}  // namespace mw
