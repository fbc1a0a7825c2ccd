/*
 * Broken-down time through localtime_s and gmtime_s, whose argument order is swapped.
 */
#include "util/tm.h"

namespace mw {

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

}  // namespace mw
