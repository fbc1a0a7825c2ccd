// Share links of single files: the "share" job and the quick link.
#include "agent/agent.h"
#include "localapi/endpoints.h"

namespace mw::local {

namespace {
// A body field as text; empty when missing or null.
std::string field(const Request &r, const char *key) {
  if (!r.body.is_object())
    return "";
  auto it = r.body.find(key);
  return it == r.body.end() ? "" : text_of(*it);
}
} // namespace

Json ep_share(Agent &a, const Request &r) {
  return Json{{"job_id", a.share(field(r, "path"), field(r, "provider_id"))}};
}

Json ep_quick_link(Agent &a, const Request &r) {
  return a.quicklink(field(r, "path"), field(r, "provider_id"));
}

} // namespace mw::local
