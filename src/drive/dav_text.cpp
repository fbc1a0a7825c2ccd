// Small formats of the WebDAV answers: ETags, dates, escaping, byte ranges, and
// the request log.
#include <chrono>
#include <fstream>
#include <regex>

#include "drive/dav.h"
#include "util/fileio.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/text.h"

namespace mw::dav {

namespace {
constexpr std::uintmax_t kLogRotate = 524288;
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

std::optional<Span> byte_range(const std::optional<std::string>& header, std::uint64_t size) {
  static const std::regex kRange("^bytes=(\\d*)-(\\d*)$");
  Span whole{0, size ? size - 1 : 0, false, size == 0};
  if (!header) return whole;
  std::string h = trim(*header);
  std::smatch m;
  if (!std::regex_match(h, m, kRange)) return whole;
  std::string a = m[1].str(), b = m[2].str();
  if (a.empty() && b.empty()) return std::nullopt;
  // Digit runs too long for 64 bits are beyond any file: unsatisfiable, not a
  // crash.
  auto num = [](const std::string& d) -> std::optional<std::uint64_t> {
    if (d.size() > 19) return std::nullopt;
    return std::stoull(d);
  };
  Span s;
  s.partial = true;
  if (a.empty()) {
    std::optional<std::uint64_t> n = num(b);
    if (!n) n = size;  // a suffix longer than any file is the whole file
    if (*n == 0 || size == 0) return std::nullopt;
    s.first = *n >= size ? 0 : size - *n;
    s.last = size - 1;
    return s;
  }
  std::optional<std::uint64_t> first = num(a);
  if (!first || size == 0 || *first >= size) return std::nullopt;
  s.first = *first;
  std::optional<std::uint64_t> last = b.empty() ? std::optional<std::uint64_t>(size - 1) : num(b);
  s.last = !last || *last > size - 1 ? size - 1 : *last;
  if (s.first > s.last) return std::nullopt;
  return s;
}

void log_request(const std::string& method, const std::string& target, int status,
                 const std::string& user_agent, const std::string& token) {
  try {
    std::string p = target;
    if (!token.empty())
      for (std::size_t i = p.find(token); i != std::string::npos; i = p.find(token, i + 3))
        p.replace(i, token.size(), "***");
    p = u8cut(p, 300);
    std::string line = local_time(now()) + " " + method + " " + p + " -> " +
                       std::to_string(status) + " " + u8cut(user_agent, 120) + "\n";
    std::filesystem::path file = path({"logs", "webdav.log"});
    std::error_code ec;
    make_private_dir(file.parent_path(), ec);
    if (std::filesystem::exists(file, ec) && std::filesystem::file_size(file, ec) > kLogRotate &&
        !ec) {
      std::filesystem::path old = file;
      old += ".1";
      std::filesystem::rename(file, old, ec);
    }
    if (std::FILE* out = open_private_file(file, true)) {
      std::fwrite(line.data(), 1, line.size(), out);
      std::fclose(out);
    }
  } catch (...) {
  }
}

}  // namespace mw::dav
