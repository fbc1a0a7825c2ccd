// Share links of single files: the "share" job and the quick link.
#include "agent/agent.h"
#include "localapi/endpoints.h"

namespace mw::local {

Json ep_share(Agent& a, const Request& r) {
  return Json{{"job_id", a.share(field(r, "path"), field(r, "provider_id"))}};
}

Json ep_quick_link(Agent& a, const Request& r) {
  return a.quicklink(field(r, "path"), field(r, "provider_id"));
}

}  // namespace mw::local
