#include "agent/agent.h"
#include "localapi/endpoints.h"
#include "util/errors.h"

namespace mw::local {

Json ep_status(Agent& a, const Request&) { return a.status(); }

Json ep_config_get(Agent& a, const Request&) { return a.pubcfg(); }

Json ep_jobs(Agent& a, const Request&) {
  Json list = Json::array();
  for (const auto& r : a.jobs().list(40)) list.push_back(r.to_json());
  return Json{{"jobs", list}};
}

Json ep_job(Agent& a, const Request& r) {
  auto rec = a.jobs().get(r.id);
  if (!rec) throw AgentError("任务不存在");
  return Json{{"job", rec->to_json()}};
}

}  // namespace mw::local
