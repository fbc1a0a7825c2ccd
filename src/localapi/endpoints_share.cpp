// Share packs and the agent's own disk use.
#include <stdexcept>

#include "agent/agent.h"
#include "localapi/endpoints.h"
#include "util/text.h"

namespace mw::local {

namespace {

// `paths`; when that is absent or empty and `path` is given, the list of that
// one.
Json share_paths(const Json& body) {
  Json paths = body.value("paths", Json());
  bool empty = paths.is_null() || (paths.is_array() && paths.empty()) ||
               (paths.is_string() && paths.get<std::string>().empty());
  if (empty && body.contains("path") && !body["path"].is_null()) return Json::array({body["path"]});
  return paths;
}

std::string provider_of(const Json& body) {
  return body.contains("provider_id") ? text_of(body["provider_id"]) : "";
}

// A list of names, or one text of names separated by ","; empty pieces dropped.
std::vector<std::string> clean_types(const Json& v) {
  std::vector<std::string> out;
  auto add = [&](const std::string& t) {
    for (auto& piece : split(t, ','))
      if (!trim(piece).empty()) out.push_back(trim(piece));
  };
  if (v.is_string()) add(v.get<std::string>());
  if (v.is_array())
    for (const auto& x : v)
      if (!text_of(x).empty()) out.push_back(text_of(x));
  return out;
}

// Missing, empty or 0: 7. Anything but a whole number fails the request (status
// 500) before a file is touched.
std::int64_t clean_days(const Json& body) {
  if (!body.contains("days") || body["days"].is_null()) return 7;
  const Json& d = body["days"];
  std::optional<std::int64_t> n;
  if (d.is_number_integer())
    n = d.get<std::int64_t>();
  else if (d.is_string() && d.get<std::string>().empty())
    return 7;
  else if (d.is_string())
    n = parse_int(d.get<std::string>());
  if (!n) throw std::invalid_argument("days is not a whole number");
  return *n == 0 ? 7 : *n;
}

}  // namespace

Json ep_quick_share(Agent& a, const Request& r) {
  return a.sharepack(share_paths(r.body), provider_of(r.body));
}

Json ep_share_pack(Agent& a, const Request& r) {
  return Json{{"job_id", a.sharepack_job(share_paths(r.body), provider_of(r.body))}};
}

Json ep_self_usage(Agent& a, const Request&) { return a.selfusage(); }

Json ep_self_clean(Agent& a, const Request& r) {
  std::int64_t days = clean_days(r.body);
  return a.selfclean(clean_types(r.body.value("types", Json())), days);
}

}  // namespace mw::local
