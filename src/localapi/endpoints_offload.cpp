// Migrating out and back: the body is the job's options map as the UI sends it.
#include "agent/agent.h"
#include "localapi/endpoints.h"

namespace mw::local {

Json ep_archive(Agent& a, const Request& r) { return Json{{"job_id", a.archive(r.body)}}; }

Json ep_restore(Agent& a, const Request& r) { return Json{{"job_id", a.restore(r.body)}}; }

}  // namespace mw::local
