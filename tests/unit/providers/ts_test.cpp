// The time reader for typed expiry dates: numbers, digit texts and the date layouts,
// read as local time (a fixed zone without daylight saving here).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "localapi/endpoints.h"
#include "util/errors.h"

namespace mw::local {
namespace {

class Ts : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (had_) old_ = tz;
    ::setenv("TZ", "CST-8", 1);  // UTC+8 all year
    ::tzset();
  }
  void TearDown() override {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  bool had_ = false;
  std::string old_;
};

// 2024-05-01 00:00:00 at UTC+8.
constexpr std::int64_t kMay1 = 1714492800;

TEST_F(Ts, AcceptedForms) {
  struct Case {
    Json in;
    std::int64_t want;
  };
  const Case cases[] = {
      {Json(1700000000), 1700000000},
      {Json(-5), -5},
      {Json(1700000000.9), 1700000000},
      {Json(nullptr), 0},
      {Json(""), 0},
      {Json(" \t "), 0},
      {Json(" 1714492800 "), 1714492800},
      {Json("2024-05-01"), kMay1},
      {Json("2024-5-1"), kMay1},
      {Json("2024-05-01T10:20:30"), kMay1 + 37230},
      {Json("2024-05-01T10:20"), kMay1 + 37200},
      {Json("2024-05-01 10:20:30"), kMay1 + 37230},
      {Json("2024-05-01 9:5"), kMay1 + 9 * 3600 + 300},
      {Json("2024-05-01T10:20:30.123+08:00"), kMay1 + 37230},  // only 19 characters read
      {Json("2024/05/01 13:45"), kMay1},                      // only 10 characters read
      {Json("2024/5/1"), kMay1},
      {Json("2024-05-01T25:00"), kMay1},  // no time layout fits; the date alone does
      {Json("2024-02-29"), 1709136000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(_ts(c.in), c.want);
  }
}

TEST_F(Ts, RefusedForms) {
  const Json bad[] = {Json("soon"),       Json("2024-13-01"), Json("2023-02-29"), Json("2024-04-31"),
                      Json("24-05-01"),   Json("2024.05.01"), Json("-5"),         Json("+1714492800"),
                      Json(true),         Json::array({1}),   Json::object(),      Json("99999999999999999999"),
                      Json(1e300),        Json("２０２４-05-01"), Json("2024-05-0１")};
  for (const Json& v : bad) {
    SCOPED_TRACE(v.dump());
    try {
      _ts(v);
      ADD_FAILURE() << "accepted";
    } catch (const AgentError& e) {
      EXPECT_STREQ(e.what(), "时间格式无效");
    }
  }
}

TEST(DaysUntil, WholeDaysRoundedDownForAnyStoredValue) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t expires_at, t, want;
  };
  const Case cases[] = {
      {kMay1 + 86400, kMay1, 1},
      {kMay1 + 86399, kMay1, 0},
      {kMay1 - 1, kMay1, -1},
      {kMay1 - 86400, kMay1, -1},
      {kMay1 - 86401, kMay1, -2},
      // Typed expiries at the ends of the range: no overflow on the way.
      {kMin, kMay1, -106751991187145},
      {kMax, kMay1, 106751991147456},
      {kMax, kMin, 213503982334601},
      {kMin, kMax, -213503982334602},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.expires_at) + " at " + std::to_string(c.t));
    EXPECT_EQ(days_until(c.expires_at, c.t), c.want);
  }
}

}  // namespace
}  // namespace mw::local
