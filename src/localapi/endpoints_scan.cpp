// POST /api/scan: queues a scan with the body as its options. GET /api/apps: the
// installed applications with their folders.
#include "agent/agent.h"
#include "localapi/endpoints.h"
#include "scan/apps.h"

namespace mw::local {

Json ep_scan(Agent& a, const Request& r) { return Json{{"job_id", a.scand(r.body)}}; }

Json ep_apps(Agent& a, const Request&) {
  Json list = Json::array();
  for (const App& app : apps(a.sys())) list.push_back(app.to_json());
  return Json{{"apps", list}};
}

}  // namespace mw::local
