// Endpoint handlers, grouped by the area they serve; routes.cpp lists them in order.
#pragma once
#include "localapi/routes.h"

namespace mw::local {

// Core: status, configuration, jobs.
Json ep_status(Agent& a, const Request& r);
Json ep_config_get(Agent& a, const Request& r);
Json ep_config_post(Agent& a, const Request& r);
Json ep_browse(Agent& a, const Request& r);
Json ep_files(Agent& a, const Request& r);
Json ep_logs(Agent& a, const Request& r);
Json ep_log(Agent& a, const Request& r);
Json ep_jobs(Agent& a, const Request& r);
Json ep_job(Agent& a, const Request& r);

// Account and service link.
Json ep_login(Agent& a, const Request& r);
Json ep_register(Agent& a, const Request& r);
Json ep_register_code(Agent& a, const Request& r);
Json ep_logout(Agent& a, const Request& r);
Json ep_devices(Agent& a, const Request& r);
Json ep_summary(Agent& a, const Request& r);
Json ep_sync_meta(Agent& a, const Request& r);

// --- scanner (endpoints_scan.cpp): begin ---
Json ep_scan(Agent& a, const Request& r);
// --- scanner: end ---

// --- providers, stitches and balance (endpoints_providers.cpp): begin ---
// --- providers: end ---

// --- offload (endpoints_offload.cpp): begin ---
Json ep_archive(Agent& a, const Request& r);
Json ep_restore(Agent& a, const Request& r);
// --- offload: end ---

}  // namespace mw::local
