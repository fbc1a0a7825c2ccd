// Endpoint handlers, grouped by the area they serve; routes.cpp lists them in order.
#pragma once
#include "localapi/routes.h"

namespace mw::local {

// A body field as text; empty when missing or null.
std::string field(const Request& r, const char* key);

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
Json ep_apps(Agent& a, const Request& r);
// --- scanner: end ---

// --- providers, stitches and balance (endpoints_providers.cpp): begin ---
Json ep_providers(Agent& a, const Request& r);
Json ep_providers_save(Agent& a, const Request& r);
Json ep_providers_test(Agent& a, const Request& r);
Json ep_provider_balance(Agent& a, const Request& r);
Json ep_provider_delete(Agent& a, const Request& r);
Json ep_provider_save(Agent& a, const Request& r);
Json ep_stitches(Agent& a, const Request& r);
Json ep_stitches_save(Agent& a, const Request& r);
Json ep_stitch_delete(Agent& a, const Request& r);
// The time reader for typed dates (expires_at): a number is epoch seconds (its whole
// part); null or blank text is 0; digits only are epoch seconds; otherwise the first
// characters must fit one of the date layouts, read as local time.
// AgentError "时间格式无效" when nothing fits.
std::int64_t _ts(const Json& v);
// Whole days from `t` to `expires_at`, rounded towards minus infinity; defined for
// every pair of values.
std::int64_t days_until(std::int64_t expires_at, std::int64_t t);
// --- providers: end ---

// --- offload (endpoints_offload.cpp): begin ---
Json ep_archive(Agent& a, const Request& r);
Json ep_restore(Agent& a, const Request& r);
// --- offload: end ---

// --- links (endpoints_links.cpp): begin ---
Json ep_share(Agent& a, const Request& r);
Json ep_quick_link(Agent& a, const Request& r);
// --- links: end ---

// --- cloud files (endpoints_cloudfiles.cpp): begin ---
Json ep_fetch(Agent& a, const Request& r);
Json ep_open(Agent& a, const Request& r);
Json ep_preview(Agent& a, const Request& r);
Json ep_link(Agent& a, const Request& r);
Json ep_reveal(Agent& a, const Request& r);
Json ep_downloads(Agent& a, const Request& r);
Json ep_edit(Agent& a, const Request& r);
Json ep_save_edit(Agent& a, const Request& r);
// --- cloud files: end ---

// --- share packs and housekeeping (endpoints_share.cpp): begin ---
Json ep_quick_share(Agent& a, const Request& r);
Json ep_share_pack(Agent& a, const Request& r);
Json ep_self_usage(Agent& a, const Request& r);
Json ep_self_clean(Agent& a, const Request& r);
// --- share packs and housekeeping: end ---
// --- virtual drive (endpoints_drive.cpp): begin ---
Json ep_drive(Agent& a, const Request& r);
Json ep_drive_start(Agent& a, const Request& r);
Json ep_drive_stop(Agent& a, const Request& r);
Json ep_drive_mount(Agent& a, const Request& r);
Json ep_drive_unmount(Agent& a, const Request& r);
Json ep_drive_config(Agent& a, const Request& r);
Json ep_drive_repair(Agent& a, const Request& r);
// --- virtual drive: end ---

}  // namespace mw::local
