/*
 * Reads the parts of a request the routes need: parse_query turns the query string into a map of
 * decoded keys, and read_body reads exactly Content-Length bytes and returns them as a JSON
 * object, throwing AgentError (answered as 400) for what a client can get wrong.
 */
#include "localapi/body.h"

#include <algorithm>
#include <stdexcept>

#include "localapi/api.h"
#include "net/http_server.h"
#include "util/errors.h"
#include "util/text.h"

namespace mw::local {

std::map<std::string, std::string> parse_query(std::string_view qs) {
  std::map<std::string, std::string> out;
  for (const auto &part : split(qs, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string k = pct_decode(part.substr(0, eq), true);
    std::string v = eq == std::string::npos ? "" : pct_decode(part.substr(eq + 1), true);
    out[k] = v;  // the last value of a repeated key counts
  }
  return out;
}

Json read_body(net::ServerRequest &req) {
  std::int64_t len = 0;
  if (auto cl = req.header("Content-Length")) {
    auto n = parse_int(*cl);
    if (!n) throw AgentError("请求长度无效");
    len = *n;
  }
  // Checked before the buffer is sized, so a huge or negative length allocates nothing.
  if (len < 0 || static_cast<std::uint64_t>(len) > MAXBODY) throw AgentError("请求体过大");
  std::string raw;
  raw.resize(static_cast<std::size_t>(len));
  std::size_t got = 0;
  while (got < raw.size()) {
    std::size_t n = req.read_body(raw.data() + got, raw.size() - got);
    // A zero read before all len bytes arrived means the body stopped early.
    if (n == 0) throw std::runtime_error("request body ended early");
    got += n;
  }
  if (std::all_of(raw.begin(), raw.end(), ascii_space)) return Json::object();
  Json v;
  try {
    if (!valid_utf8(raw)) throw std::invalid_argument("utf-8");
    v = parse_json(raw);
  } catch (...) {
    throw AgentError("JSON 格式错误");
  }
  if (!v.is_object()) throw AgentError("请求体必须是对象");
  return v;
}

}  // namespace mw::local
