// The byte-range headers read by plain code: the forms they accept, numbers past
// 64 bits, and headers long enough to have overflowed a recursive matcher's stack.
#include <gtest/gtest.h>

#include "drive/dav.h"

namespace mw::dav {
namespace {

const std::string kHuge(60000, '9');

TEST(Ranges, RangeAgainstATenByteFile) {
  struct Case {
    std::optional<std::string> header;
    // "whole", "none" (not satisfiable) or "first-last" of a partial answer
    std::string want;
  } cases[] = {
      {std::nullopt, "whole"},
      {"bytes=2-4", "2-4"},
      {"  bytes=0-\t", "0-9"},
      {"bytes=-3", "7-9"},
      {"bytes=-30", "0-9"},
      {"bytes=8-100", "8-9"},
      {"bytes=007-", "7-9"},
      {"bytes=18446744073709551615-", "none"},  // the largest 64-bit number, past the end
      {"bytes=0-18446744073709551615", "0-9"},
      {"bytes=18446744073709551616-", "none"},  // one past 64 bits
      {"bytes=0-18446744073709551616", "none"},
      {"bytes=-18446744073709551616", "none"},
      {"bytes=" + kHuge + "-", "none"},
      {"bytes=-" + kHuge, "none"},
      {"bytes=0-" + kHuge, "none"},
      {"bytes=" + std::string(60000, '0') + "1-", "1-9"},  // long, but a small number
      {"bytes=-", "none"},
      {"bytes=-0", "none"},
      {"bytes=5-2", "none"},
      {"bytes=10-", "none"},
      {"Bytes=0-1", "whole"},
      {"bytes = 0-1", "whole"},
      {"bytes=0-1,3-4", "whole"},
      {"bytes=0-1 x", "whole"},
      {"bytes=+1-2", "whole"},
      {"bytes=1--2", "whole"},
      {"items=0-1", "whole"},
      {"bytes=" + kHuge + "x", "whole"},
      {"", "whole"},
  };
  for (const Case& k : cases) {
    std::optional<Span> s = byte_range(k.header, 10);
    std::string got = !s            ? "none"
                      : !s->partial ? "whole"
                                    : std::to_string(s->first) + "-" + std::to_string(s->last);
    EXPECT_EQ(got, k.want) << k.header.value_or("(none)").substr(0, 60);
  }
  // An empty file has no byte to name, and is whole without a header.
  EXPECT_FALSE(byte_range(std::string("bytes=0-"), 0));
  EXPECT_TRUE(byte_range(std::nullopt, 0)->empty);
}

TEST(Ranges, ContentRangeOfAPiece) {
  struct Case {
    std::optional<std::string> header;
    // "absent", "beyond", or "first-last/total" with "*" for no total
    std::string want;
  } cases[] = {
      {std::nullopt, "absent"},
      {"", "absent"},
      {"   ", "absent"},
      {"bytes 0-4/10", "0-4/10"},
      {"BYTES 5-9/*", "5-9/*"},
      {" \tbytes \t 5-9/10 \r", "5-9/10"},
      {"bytes 9-5/10", "9-5/10"},  // bounds are the writer's business
      {"bytes 9223372036854775807-9223372036854775807/*",
       "9223372036854775807-9223372036854775807/*"},
      {"bytes 0-4/9223372036854775808", "beyond"},
      {"bytes 9223372036854775808-9223372036854775809/*", "beyond"},
      {"bytes 0-4/99999999999999999999", "beyond"},
      {"bytes 0-4/" + kHuge, "beyond"},
      {"bytes " + kHuge + "-1/*", "beyond"},
      {"bytes 0-" + kHuge + "/10", "beyond"},
      {"bytes 0-4/" + std::string(60000, '0') + "10", "0-4/10"},
      {"bytes0-4/10", "absent"},
      {"bytes 0-4", "absent"},
      {"bytes -4/10", "absent"},
      {"bytes 0-/10", "absent"},
      {"bytes 0-4/", "absent"},
      {"bytes 0-4/10x", "absent"},
      {"bytes 0-4/**", "absent"},
      {"bytes=0-4/10", "absent"},
      {"items 0-4/10", "absent"},
      {"bytes 0-4/" + kHuge + "x", "absent"},
  };
  for (const Case& k : cases) {
    ContentRange r = content_range(k.header);
    std::string got = !r.present ? "absent"
                      : r.beyond ? "beyond"
                                 : std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                       (r.total ? std::to_string(*r.total) : "*");
    EXPECT_EQ(got, k.want) << k.header.value_or("(none)").substr(0, 60);
  }
}

}  // namespace
}  // namespace mw::dav
