// Real child processes through popen on POSIX (the Windows children are tested with the
// real Windows Sys and its own child program).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/tempdir.h"
#include "util/files.h"

namespace mw {
namespace {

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

}  // namespace
}  // namespace mw
