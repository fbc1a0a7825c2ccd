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
