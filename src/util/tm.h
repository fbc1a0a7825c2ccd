// Broken-down time from epoch seconds, through each system's thread-safe call.
#pragma once
#include <ctime>

namespace mw {

// `t` in the process's time zone (TZ honoured).
std::tm local_tm(std::time_t t);
// `t` in UTC.
std::tm utc_tm(std::time_t t);

}  // namespace mw
