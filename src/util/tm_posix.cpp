/*
 * Broken-down time through the POSIX reentrant localtime_r and gmtime_r.
 */
#include "util/tm.h"

namespace mw {

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace mw
