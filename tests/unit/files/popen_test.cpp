// Child processes through popen (real POSIX and fake Windows) and opening files.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/fake_windows.h"
#include "support/tempdir.h"
#include "util/errors.h"
#include "util/files.h"

namespace mw {
namespace {

const char* kNoApp = "系统中没有可打开该文件的应用，请设置默认应用或安装支持该格式的软件";

TEST(Popen, DecodesOutputsAsText) {
  // "拒绝访问。" in GBK on standard output, UTF-8 on standard error.
  PopenResult r = popen({"sh", "-c",
                         "printf '\\276\\334\\276\\370\\267\\303\\316\\312\\241\\243'; "
                         "printf '错误' >&2; exit 2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "拒绝访问。");
  EXPECT_EQ(r.err, "错误");
}

TEST(Popen, TimeOutFailsAndTheChildNoLongerRuns) {
  test::TempDir dir;
  auto pid_file = dir / "pid";
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(popen({"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"}, true,
                     0.5),
               ProcTimeout);
  double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 5.0);
  std::string pid = test::read_file(pid_file);
  ASSERT_FALSE(pid.empty());
  // Killed and reaped: the id no longer names a process.
  EXPECT_FALSE(sys_default().pid_alive(std::stol(pid)));
}

TEST(Popen, WithoutWaitReturnsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  PopenResult r = popen({"sleep", "2"}, false);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(Popen, MissingProgramFailsWithTheSystemError) {
  EXPECT_THROW(popen({"mw-no-such-tool"}), std::runtime_error);
}

TEST(Popen, GoesThroughTheGivenSys) {
  FakeWindows win;
  // "系统错误 53。" as a Chinese Windows prints it (GBK).
  win.script({"net", "use", "Z:", "http://127.0.0.1:1/dav"},
             FakeWindows::Reply(2, "", "\xcf\xb5\xcd\xb3\xb4\xed\xce\xf3 53\xa1\xa3"));
  PopenResult r = popen({"net", "use", "Z:", "http://127.0.0.1:1/dav"}, true, 60, win);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "系统错误 53。");

  win.script({"sc.exe", "query"}, FakeWindows::Reply::times_out());
  EXPECT_THROW(popen({"sc.exe", "query"}, true, 15, win), ProcTimeout);
  EXPECT_THROW(popen({"dism.exe"}, true, 15, win), std::runtime_error);

  auto calls = win.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].timeout_s, 60);
  EXPECT_EQ(calls[1].timeout_s, 15);
}

TEST(Openpath, OpensThroughTheShellOrFailsWithTheUserMessage) {
  FakeWindows win;
  openpath("C:\\Users\\u\\a.pdf", win);
  EXPECT_EQ(win.opened(), std::vector<std::string>{"C:\\Users\\u\\a.pdf"});

  win.set_open_fails(true);
  try {
    openpath("C:\\Users\\u\\a.unknownext", win);
    FAIL() << "expected AgentError";
  } catch (const AgentError& e) {
    EXPECT_STREQ(e.what(), kNoApp);
  }
}

// The POSIX opener is an outside program: when it cannot be started the user gets the
// same message.
TEST(Openpath, PosixOpenerThatCannotStart) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.str().c_str());
  try {
    openpath("/tmp/x.pdf");
    FAIL() << "expected AgentError";
  } catch (const AgentError& e) {
    EXPECT_STREQ(e.what(), kNoApp);
  }
}

}  // namespace
}  // namespace mw
