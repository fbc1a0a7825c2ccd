/*
 * Dispatches one local API request to the endpoint of the first matching row. route splits the
 * undecoded path into segments once, then walks the table in order and checks each row's methods
 * and pattern. For {id} patterns, each raw segment is decoded and compared on its own, and the
 * segment standing at {id} becomes req.id. The first matching row runs, and its result is always
 * sent with status 200. Errors reach the caller only as exceptions, including the "not found"
 * AgentError thrown when no row matches.
 */
#include "localapi/routes.h"

#include <initializer_list>

#include "localapi/endpoints.h"
#include "util/errors.h"
#include "util/text.h"

namespace mw::local {

namespace {

using Handler = std::function<Json(Agent&, const Request&)>;

// A row matches a request only when both method_ok and path_ok accept it.
struct Row {
  std::vector<std::string> methods;  // empty: GET, POST and DELETE
  std::string pattern;
  Handler fn;
};

// An empty list stands for "any", which method_ok narrows to GET, POST and DELETE.
const std::vector<std::string> ANY = {};
const std::vector<std::string> GET = {"GET"};
const std::vector<std::string> POST = {"POST"};
const std::vector<std::string> DEL = {"DELETE"};

// The table, in matching order. A literal path must stand before an {id} pattern
// that would also match it.
const std::vector<Row>& table() {
  // Built once, on the first call, and shared read-only by every later request.
  static const std::vector<Row> rows = {
      {GET, "/api/status", ep_status},
      {POST, "/api/login", ep_login},
      {POST, "/api/register", ep_register},
      {POST, "/api/register/code", ep_register_code},
      {POST, "/api/logout", ep_logout},
      {GET, "/api/config", ep_config_get},
      {GET, "/api/apps", ep_apps},
      {POST, "/api/config", ep_config_post},
      {ANY, "/api/browse", ep_browse},
      {GET, "/api/providers", ep_providers},
      {POST, "/api/providers", ep_providers_save},
      {POST, "/api/providers/test", ep_providers_test},
      {GET, "/api/providers/{id}/balance", ep_provider_balance},
      {DEL, "/api/providers/{id}", ep_provider_delete},
      {POST, "/api/providers/{id}", ep_provider_save},
      {GET, "/api/stitches", ep_stitches},
      {POST, "/api/stitches", ep_stitches_save},
      {DEL, "/api/stitches/{id}", ep_stitch_delete},
      {GET, "/api/files", ep_files},
      {GET, "/api/logs", ep_logs},
      {GET, "/api/logs/{id}", ep_log},
      {POST, "/api/scan", ep_scan},
      {GET, "/api/jobs", ep_jobs},
      {GET, "/api/jobs/{id}", ep_job},
      {POST, "/api/archive", ep_archive},
      {POST, "/api/restore", ep_restore},
      {POST, "/api/share", ep_share},
      {POST, "/api/quick-link", ep_quick_link},

      // cloud files
      {POST, "/api/fetch", ep_fetch},
      {POST, "/api/open", ep_open},
      {POST, "/api/preview", ep_preview},
      {POST, "/api/link", ep_link},
      {POST, "/api/reveal", ep_reveal},
      {GET, "/api/downloads", ep_downloads},
      {POST, "/api/edit", ep_edit},
      {POST, "/api/save-edit", ep_save_edit},
      {GET, "/api/devices", ep_devices},
      {GET, "/api/summary", ep_summary},
      {POST, "/api/sync/meta", ep_sync_meta},
      {POST, "/api/quick-share", ep_quick_share},
      {POST, "/api/share-pack", ep_share_pack},
      {GET, "/api/self-usage", ep_self_usage},
      {POST, "/api/self-clean", ep_self_clean},
      {ANY, "/api/drive", ep_drive},
      {POST, "/api/drive/start", ep_drive_start},
      {POST, "/api/drive/stop", ep_drive_stop},
      {POST, "/api/drive/mount", ep_drive_mount},
      {POST, "/api/drive/unmount", ep_drive_unmount},
      {POST, "/api/drive/config", ep_drive_config},
      {POST, "/api/drive/repair", ep_drive_repair},
  };
  return rows;
}

bool method_ok(const Row& row, const std::string& m) {
  // Any other method, such as PUT on /api/browse, skips the row and ends in the "not found" error.
  if (row.methods.empty()) return m == "GET" || m == "POST" || m == "DELETE";
  for (const auto& x : row.methods)
    if (x == m) return true;
  return false;
}

std::vector<std::string> segments(const std::string& p) {
  std::vector<std::string> out;
  // Empty pieces are dropped, so "/api//drive/" gives ["api", "drive"], and leading, doubled and
  // trailing slashes do not count.
  for (auto& s : split(p, '/'))
    if (!s.empty()) out.push_back(s);
  return out;
}

// Matches `pattern` against the path; fills `id` for {id} patterns.
bool path_ok(const std::string& pattern, const std::string& path,
             const std::vector<std::string>& raw_segs, std::string& id) {
  // Literal patterns are compared whole against the decoded path, so "/api/status/" does not match
  // "/api/status".
  if (pattern.find("{id}") == std::string::npos) return pattern == path;
  std::vector<std::string> pat = segments(pattern);
  // The segment count must agree, so ".../x/balance" (four segments) never matches
  // "/api/providers/{id}" (three).
  if (pat.size() != raw_segs.size()) return false;
  std::string got;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    // Decoding after splitting keeps an encoded slash inside its segment: raw
    // "/api/providers/a%2Fb" gives id "a/b" with three segments.
    std::string seg = pct_decode(raw_segs[i]);
    if (pat[i] == "{id}") got = seg;
    else if (pat[i] != seg) return false;
  }
  // The id is written only on a full match, so a row that fails halfway leaves the caller's string
  // untouched.
  id = got;
  return true;
}

}  // namespace

std::string Request::q(const std::string& key, const std::string& def) const {
  auto it = query.find(key);
  // An empty value counts as absent, so "?force=" yields `def`.
  return it == query.end() || it->second.empty() ? def : it->second;
}

Reply route(Agent& agent, Request& req, const std::string& raw_path) {
  std::vector<std::string> raw_segs = segments(raw_path);
  for (const Row& row : table()) {
    if (!method_ok(row, req.method)) continue;
    std::string id;
    if (!path_ok(row.pattern, req.path, raw_segs, id)) continue;
    // Set on every match, so literal rows clear any earlier id to "".
    req.id = id;
    return Reply{200, row.fn(agent, req)};
  }
  // A known path reached with a method its row does not accept also ends here.
  throw AgentError("接口不存在：" + req.path);
}

}  // namespace mw::local
