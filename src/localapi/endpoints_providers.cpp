// The endpoints for providers (registered buckets), stitches and the Volcengine
// balance, and the time reader that turns a typed expiry into epoch seconds.
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include "agent/agent.h"
#include "localapi/endpoints.h"
#include "util/errors.h"
#include "util/home.h"
#include "util/text.h"

namespace mw::local {

namespace {

struct Layout {
  const char* fmt;
  std::size_t n;  // only the first n characters of the text are read
};

const Layout kLayouts[] = {
    {"%Y-%m-%dT%H:%M:%S", 19}, {"%Y-%m-%dT%H:%M", 16}, {"%Y-%m-%d %H:%M:%S", 19},
    {"%Y-%m-%d %H:%M", 16},    {"%Y-%m-%d", 10},       {"%Y/%m/%d", 10},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Fields read so far; -1 where the layout has no such field.
struct Parts {
  int Y = -1, m = -1, d = -1, H = 0, M = 0, S = 0;
};

bool in_range(char field, int v) {
  switch (field) {
    case 'm': return v >= 1 && v <= 12;
    case 'd': return v >= 1 && v <= 31;
    case 'H': return v <= 23;
    case 'M':
    case 'S': return v <= 59;
  }
  return false;
}

void store(Parts& p, char field, int v) {
  switch (field) {
    case 'Y': p.Y = v; break;
    case 'm': p.m = v; break;
    case 'd': p.d = v; break;
    case 'H': p.H = v; break;
    case 'M': p.M = v; break;
    case 'S': p.S = v; break;
  }
}

// Matches the whole text against the layout. %Y takes four digits, every other field
// one or two; a two-digit reading that leaves the rest unmatched is retried with one.
bool match(const char* f, const char* s, Parts& p) {
  if (*f == '\0') return *s == '\0';
  if (*f != '%') return *f == *s && match(f + 1, s + 1, p);
  char field = f[1];
  if (field == 'Y') {
    for (int i = 0; i < 4; ++i)
      if (!is_digit(s[i])) return false;
    store(p, 'Y', (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0'));
    return match(f + 2, s + 4, p);
  }
  if (!is_digit(s[0])) return false;
  if (is_digit(s[1])) {
    int v = (s[0] - '0') * 10 + (s[1] - '0');
    Parts keep = p;
    if (in_range(field, v)) {
      store(p, field, v);
      if (match(f + 2, s + 2, p)) return true;
    }
    p = keep;
  }
  int v = s[0] - '0';
  if (!in_range(field, v)) return false;
  store(p, field, v);
  return match(f + 2, s + 1, p);
}

// Local time of a matched layout as epoch seconds; nullopt for an impossible date.
std::optional<std::int64_t> local_epoch(const Parts& p) {
  if (p.Y < 1 || p.d > month_days(p.Y, p.m)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = p.Y - 1900;
  tm.tm_mon = p.m - 1;
  tm.tm_mday = p.d;
  tm.tm_hour = p.H;
  tm.tm_min = p.M;
  tm.tm_sec = p.S;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(p.Y == 1969 || p.Y == 1970)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

[[noreturn]] void bad_time() { throw AgentError("时间格式无效"); }

// Whole days and the seconds left over, rounded towards minus infinity.
std::pair<std::int64_t, std::int64_t> split_days(std::int64_t v) {
  std::int64_t q = v / 86400, r = v % 86400;
  if (r < 0) {
    --q;
    r += 86400;
  }
  return {q, r};
}

}  // namespace

std::int64_t days_until(std::int64_t expires_at, std::int64_t t) {
  // Any stored value may come here (a typed number can be as small as INT64_MIN), so
  // the difference is never formed: days and leftover seconds are taken apart first.
  auto [de, re] = split_days(expires_at);
  auto [dt, rt] = split_days(t);
  return de - dt - (re < rt ? 1 : 0);
}

namespace {

// The provider map of a POST: the path's id wins over the body's, the expiry is read
// by _ts, and `test` is taken out.
Json provider_map(const Request& r, bool* test) {
  Json m = r.body;
  if (!r.id.empty()) m["id"] = r.id;
  if (m.contains("expires_at")) m["expires_at"] = _ts(m["expires_at"]);
  auto it = m.find("test");
  *test = it != m.end() && truthy(*it);
  if (it != m.end()) m.erase(it);
  return m;
}

Json save_provider(Agent& a, const Request& r) {
  bool test = false;
  Json m = provider_map(r, &test);
  return Json{{"provider", a.savep(std::move(m), test).to_json()}};
}

}  // namespace

std::int64_t _ts(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      bad_time();
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) bad_time();
    return static_cast<std::int64_t>(d);
  }
  std::string s = trim(text_of(v));
  if (s.empty()) return 0;
  bool digits = true;
  for (char c : s) digits = digits && is_digit(c);
  if (digits) {
    auto n = parse_int(s);
    if (!n) bad_time();
    return *n;
  }
  for (const Layout& l : kLayouts) {
    std::string head = u8cut(s, l.n);
    Parts p;
    if (!match(l.fmt, head.c_str(), p)) continue;
    if (auto t = local_epoch(p)) return *t;
  }
  bad_time();
}

Json ep_providers(Agent& a, const Request&) {
  std::int64_t t = now();
  Json list = Json::array();
  for (const Provider& p : a.db().provs()) {
    Json e = p.to_json();
    auto [files, bytes] = a.db().prov_archived(p.id);
    e["archived_files"] = files;
    e["archived_bytes"] = bytes;
    e["days_left"] = p.expires_at != 0 ? Json(days_until(p.expires_at, t)) : Json(nullptr);
    list.push_back(std::move(e));
  }
  return Json{{"providers", list}};
}

Json ep_providers_save(Agent& a, const Request& r) { return save_provider(a, r); }

Json ep_providers_test(Agent& a, const Request& r) {
  return Json{{"ok", true}, {"ms", a.testp(r.body)}};
}

Json ep_provider_balance(Agent& a, const Request& r) { return a.balance(r.id); }

Json ep_provider_save(Agent& a, const Request& r) { return save_provider(a, r); }

Json ep_provider_delete(Agent& a, const Request& r) {
  std::string f = r.q("force");
  bool force = false;
  if (!f.empty()) {
    auto n = parse_int(f);
    if (!n) throw std::invalid_argument("invalid integer for force: " + f);
    force = *n != 0;
  }
  a.delp(r.id, force);
  return Json{{"deleted", r.id}};
}

Json ep_stitches(Agent& a, const Request&) {
  Json list = Json::array();
  for (const Stitch& s : a.db().stitches()) list.push_back(s.to_json());
  return Json{{"stitches", list}};
}

Json ep_stitches_save(Agent& a, const Request& r) {
  auto it = r.body.find("providers");
  if (it == r.body.end() || !it->is_array() || it->empty()) throw AgentError("请至少选择一个云存储");
  for (const Json& id : *it)
    if (!a.db().prov(text_of(id))) throw AgentError("云存储不存在");
  return Json{{"stitch", a.savestitch(r.body).to_json()}};
}

Json ep_stitch_delete(Agent& a, const Request& r) {
  a.delstitch(r.id);
  return Json{{"deleted", r.id}};
}

}  // namespace mw::local
