// The /api/drive rows: the drive's state, start and stop, mapping and its
// settings.
#include "agent/agent.h"
#include "localapi/endpoints.h"

namespace mw::local {

Json ep_drive(Agent& a, const Request&) { return a.drive().info(); }
Json ep_drive_start(Agent& a, const Request&) { return a.drive().start(); }
Json ep_drive_stop(Agent& a, const Request&) { return a.drive().stop(); }
Json ep_drive_mount(Agent& a, const Request&) { return a.drive().mount(); }
Json ep_drive_unmount(Agent& a, const Request&) { return a.drive().unmount(); }
Json ep_drive_config(Agent& a, const Request& r) { return a.drive().config(r.body); }
Json ep_drive_repair(Agent& a, const Request&) { return a.drive().repair(); }

}  // namespace mw::local
