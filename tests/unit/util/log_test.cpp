/*
 * Each log or logf call appends one timestamped line to logs/agent.log under the directory MW_HOME
 * names. When the file has grown past 2097152 bytes, the next line moves it whole to agent.log.1
 * and starts a fresh file. Failures to write are swallowed rather than thrown.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/tempdir.h"

using namespace mw;
namespace fs = std::filesystem;

TEST(Log, LineFormatAndRotation) {
  test::TempDir d;
  test::ScopedEnv h("MW_HOME", d.str().c_str());
  fs::path file = d / "logs" / "agent.log";

  log("first line");
  // Both a std::string and a C string fill the %s slots, and the newline inside the message is
  // written as-is rather than escaped.
  logf("job %s failed: %s", std::string("scan"), "boom\ntrace");
  std::string text = test::read_file(file);
  std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d first line\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d job scan failed: boom\ntrace\n)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;

  // Exactly the limit: no rotation. One byte more: the next line starts a new file.
  test::write_file(file, std::string(2097152, 'x'));
  log("a");
  EXPECT_FALSE(fs::exists(d / "logs" / "agent.log.1"));
  test::write_file(file, std::string(2097153, 'x'));
  log("b");
  EXPECT_EQ(fs::file_size(d / "logs" / "agent.log.1"), 2097153u);
  EXPECT_NE(test::read_file(file).find(" b\n"), std::string::npos);
  EXPECT_LT(fs::file_size(file), 100u);
}

TEST(Log, NeverFailsItsCaller) {
  test::TempDir d;
  test::ScopedEnv h("MW_HOME", d.str().c_str());
  // With the log path taken by a folder the append fails, and an unwritable MW_HOME fails earlier;
  // both calls must still return normally.
  fs::create_directories(d / "logs" / "agent.log");  // the log file is a folder: appends fail
  EXPECT_NO_THROW(log("still fine"));
  test::ScopedEnv bad("MW_HOME", "/proc/definitely/not/writable");
  EXPECT_NO_THROW(log("still fine"));
}
