// The real POSIX OS layer: child processes, process probes, system names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/tempdir.h"
#include "sys/sys.h"

namespace mw {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A process that exists and is not a zombie waiting for its parent to reap it.
bool really_running(long pid) {
  if (!sys_default().pid_alive(pid)) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

long read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 100; i++) {
    std::string s = test::read_file(file);
    if (!s.empty() && s.back() == '\n') return std::stol(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

TEST(SysPosix, RunCapturesBothOutputsAndStatus) {
  ProcResult r = sys_default().run({"sh", "-c", "printf 'out put'; printf 'err' >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out put");
  EXPECT_EQ(r.err, "err");
}

TEST(SysPosix, RunPassesArgumentsWithoutAShell) {
  ProcResult r = sys_default().run({"printf", "%s|", "a b", "$HOME", "*", "'q'"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a b|$HOME|*|'q'|");
}

TEST(SysPosix, RunReadsLargeOutputsOnBothPipesWithoutBlocking) {
  // Far beyond a pipe's buffer on both streams at once: reading one stream to its end
  // before the other would deadlock.
  ProcResult r = sys_default().run(
      {"sh", "-c", "i=0; while [ $i -lt 50 ]; do head -c 20000 /dev/zero; head -c 20000 /dev/zero >&2; i=$((i+1)); done"},
      true, 30);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 1000000u);
  EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(SysPosix, RunInputFeedsStandardInputAndClosesIt) {
  // Larger than a pipe's buffer in both directions: feeding and reading must overlap.
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  ProcResult r = sys_default().run_input({"cat"}, big);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == big) << r.out.size();
  EXPECT_EQ(sys_default().run_input({"wc", "-c"}, "").out, "0\n");  // an empty input ends at once
  // A child that never reads costs a write error, not this process (SIGPIPE).
  r = sys_default().run_input({"true"}, big);
  EXPECT_EQ(r.status, 0);
  EXPECT_THROW(sys_default().run_input({"sleep", "5"}, "x", 0.3), ProcTimeout);
}

TEST(SysPosix, RunOfAMissingProgramThrowsTheSystemError) {
  try {
    sys_default().run({"no-such-program-mw-test"});
    FAIL() << "expected an error";
  } catch (const ProcTimeout&) {
    FAIL() << "not a time-out";
  } catch (const std::runtime_error& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("no-such-program-mw-test"), std::string::npos) << msg;
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
  }
  EXPECT_THROW(sys_default().run({}), std::runtime_error);
  EXPECT_THROW(sys_default().run({"no-such-program-mw-test"}, false), std::runtime_error);
}

TEST(SysPosix, TimeOutKillsTheChildAndWhatItStarted) {
  test::TempDir dir;
  auto pids = dir / "pids";
  auto start = Clock::now();
  EXPECT_THROW(sys_default().run({"sh", "-c", "sleep 30 & echo $! > '" + pids.string() +
                                                   "'; echo $$ >> '" + pids.string() + "'; wait"},
                                 true, 0.5),
               ProcTimeout);
  double took = seconds_since(start);
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 5.0);

  std::ifstream in(pids);
  long grandchild = 0, child = 0;
  in >> grandchild >> child;
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(really_running(child));
  // The sleep belongs to the killed group; a moment for the kernel to deliver.
  for (int i = 0; i < 50 && really_running(grandchild); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(really_running(grandchild));
}

// The end of both outputs is not the end of the child: the time-out still holds, and a
// child that does end later still gives its status.
TEST(SysPosix, TimeOutHoldsAfterTheChildClosesItsOutputs) {
  test::TempDir dir;
  auto pid_file = dir / "pid";
  auto start = Clock::now();
  EXPECT_THROW(
      sys_default().run(
          {"sh", "-c", "exec >&- 2>&-; echo $$ > '" + pid_file.string() + "'; exec sleep 30"}, true,
          0.5),
      ProcTimeout);
  double took = seconds_since(start);
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 5.0);
  long pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(really_running(pid));

  ProcResult r =
      sys_default().run({"sh", "-c", "printf early; exec >&- 2>&-; sleep 0.3; exit 4"}, true, 20);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "early");
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// poll refuses more descriptors than the process may open; lowering that limit while the
// child runs makes the next poll fail with a real error.
TEST(SysPosix, PollFailureKillsTheChildAndClosesItsPipes) {
  test::TempDir dir;
  auto pid_file = dir / "pid";
  int before = open_descriptors();
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::exception_ptr failure;
  std::thread runner([&] {
    try {
      sys_default().run({"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"}, true,
                        20);
    } catch (...) {
      // The sanitizers' own checks need descriptors: the limit goes back first.
      setrlimit(RLIMIT_NOFILE, &old);
      failure = std::current_exception();
    }
  });
  long pid = read_pid(pid_file);
  struct rlimit low = old;
  low.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  runner.join();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_TRUE(failure) << "the run returned";
  try {
    std::rethrow_exception(failure);
  } catch (const ProcTimeout& e) {
    ADD_FAILURE() << "not a time-out: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("poll: ", 0), 0u) << e.what();
  }
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(really_running(pid));
  EXPECT_EQ(open_descriptors(), before);
}

TEST(SysPosix, RunWithoutWaitReturnsAtOnce) {
  test::TempDir dir;
  auto pid_file = dir / "pid";
  auto start = Clock::now();
  ProcResult r = sys_default().run(
      {"sh", "-c", "echo $$ > '" + pid_file.string() + "'; echo noise; exec sleep 3"}, false);
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  long pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(really_running(pid));
  kill(static_cast<pid_t>(pid), SIGKILL);
  // The layer reaps the child itself, so it does not stay behind as a zombie.
  for (int i = 0; i < 100 && sys_default().pid_alive(pid); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sys_default().pid_alive(pid));
}

TEST(SysPosix, PidAliveProbes) {
  Sys& sys = sys_default();
  EXPECT_TRUE(sys.pid_alive(getpid()));
  // pid 1 exists in every system; as another user the probe is refused, which still
  // means it exists.
  EXPECT_TRUE(sys.pid_alive(1));
  EXPECT_FALSE(sys.pid_alive(0));
  EXPECT_FALSE(sys.pid_alive(-1));

  ProcResult r = sys.run({"sh", "-c", "echo $$"});
  long gone = std::stol(r.out);
  EXPECT_FALSE(sys.pid_alive(gone));
}

TEST(SysPosix, SystemNames) {
  Sys& sys = sys_default();
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(sys.os_name(), u.sysname);
  EXPECT_EQ(sys.os_release(), u.release);
  EXPECT_EQ(sys.nodename(), u.nodename);
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(sys.hostname(), host);
  EXPECT_EQ(sys.flavor(), Flavor::Posix);
}

TEST(SysPosix, HomeAndEnvironment) {
  Sys& sys = sys_default();
  {
    test::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(sys.home_dir(), "/home/someone");
  }
  {
    // Without HOME the account database answers.
    test::ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(sys.home_dir().empty());
  }
  test::ScopedEnv var("MW_SYS_TEST_VAR", "x y");
  EXPECT_EQ(sys.getenv("MW_SYS_TEST_VAR"), "x y");
  EXPECT_EQ(sys.getenv("MW_SYS_TEST_UNSET_VAR"), std::nullopt);
  EXPECT_EQ(sys.expand_env("%MW_SYS_TEST_VAR%"), "%MW_SYS_TEST_VAR%");
}

TEST(SysPosix, WindowsFacilitiesAreAbsent) {
  Sys& sys = sys_default();
  EXPECT_EQ(sys.drive_mask(), 0u);
  EXPECT_EQ(sys.drive_type("C:\\"), std::nullopt);
  EXPECT_EQ(sys.reg_read(Hive::CurrentUser, "Software", "x"), std::nullopt);
  EXPECT_TRUE(sys.reg_subkeys(Hive::LocalMachine, "Software").empty());
  EXPECT_THROW(sys.dpapi_protect("secret"), std::runtime_error);
  EXPECT_THROW(sys.dpapi_unprotect("blob"), std::runtime_error);
  EXPECT_THROW(sys.run_elevated("x", "", 1), std::runtime_error);
  EXPECT_EQ(sys.product_type(), 0);
}

}  // namespace
}  // namespace mw
