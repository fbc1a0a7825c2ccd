// POST /api/scan: queues a scan with the body as its options.
#include "agent/agent.h"
#include "localapi/endpoints.h"

namespace mw::local {

Json ep_scan(Agent& a, const Request& r) { return Json{{"job_id", a.scand(r.body)}}; }

}  // namespace mw::local
