// Small formats of the WebDAV answers: ETags, dates, escaping, and the request log.
#include <chrono>
#include <fstream>

#include "drive/dav.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace mw::dav {

namespace {
constexpr std::uintmax_t kLogRotate = 524288;

// The target as sent, with every stretch that percent-decodes to the token replaced
// by "***": the server takes "%44AVTOK…" for the token, so the log must hide it too.
std::string mask_token(std::string_view raw, const std::string& token) {
  if (token.empty()) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t j = i, k = 0;
    for (; k < token.size() && j < raw.size(); ++k) {
      char byte = raw[j];
      std::size_t step = 1;
      if (byte == '%' && j + 2 < raw.size() && hex_value(raw[j + 1]) >= 0 &&
          hex_value(raw[j + 2]) >= 0) {
        byte = static_cast<char>(hex_value(raw[j + 1]) * 16 + hex_value(raw[j + 2]));
        step = 3;
      }
      if (byte != token[k]) break;
      j += step;
    }
    if (k == token.size()) {
      out += "***";
      i = j;
    } else {
      out += raw[i++];
    }
  }
  return out;
}

}  // namespace

std::string etag(std::int64_t size, std::int64_t mtime) {
  return fmt("\"%llx-%llx\"", static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(mtime));
}

std::string http_date(std::int64_t t) {
  using namespace std::chrono;
  sys_seconds tp{seconds(t)};
  sys_days day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{tp - day};
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Spelled out rather than strftime'd: day and month names must not follow the
  // locale.
  return fmt("%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
             static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
             static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
             static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
}

std::string request_path(const std::string& target) {
  return u8replace(pct_decode(target.substr(0, target.find('?'))));
}

std::string esc(const std::string& s, bool quote) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quote ? "&quot;" : "\"";
        break;
      default:
        // XML 1.0 has no form at all, not even a reference, for the other control
        // characters; one such name would make its whole folder unreadable.
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r')
          out += "\xEF\xBF\xBD";
        else
          out += ch;
    }
  }
  return out;
}

void log_request(const std::string& method, const std::string& target, int status,
                 const std::string& user_agent, const std::string& token) {
  try {
    std::string p = u8cut(mask_token(target, token), 300);
    std::string line = local_time(now()) + " " + method + " " + p + " -> " +
                       std::to_string(status) + " " + u8cut(user_agent, 120) + "\n";
    append_line(path({"logs", "webdav.log"}), line, kLogRotate);
  } catch (...) {
  }
}

}  // namespace mw::dav
