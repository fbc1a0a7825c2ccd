// The agent's side of the scanner: queueing scan jobs and the one-time rescan that
// brings office documents into indexes built before they were scanned.
#include <string>
#include <vector>

#include "agent/agent.h"
#include "scan/scanner.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace mw {

namespace {

scan::Env env_of(Agent& a) {
  scan::Env env;
  env.db = &a.db();
  env.sys = &a.sys();
  env.api = [&a] { return a.api(); };
  env.config = [&a] { return a.cfg(); };
  env.update_config = [&a](const std::function<void(Json&)>& fn) { a.update_file(fn); };
  return env;
}

// Number of indexed files with an office extension.
std::int64_t office_files(DB& db) {
  std::string sql = "SELECT COUNT(*) AS n FROM files WHERE is_dir = 0 AND lower(ext) IN (";
  DB::Args args;
  for (const std::string& e : OFFICE_EXT) {
    sql += args.empty() ? "?" : ", ?";
    args.push_back(e);
  }
  sql += ")";
  std::optional<Json> row = db.one(sql, args);
  return row ? row->value("n", std::int64_t{0}) : 0;
}

}  // namespace

std::string Agent::scand(const Json& opts) {
  Json o = opts.is_object() ? opts : Json::object();
  return jobs().add("scan", [this, o](Job& job) -> Json { return scan::run(env_of(*this), job, o); });
}

void Agent::backfill_docs() noexcept {
  try {
    Json c = cfg();
    if (truthy(c.value("doc_backfill", Json(false)))) return;
    if (!truthy(c.value("last_scan", Json(0)))) return;
    std::vector<std::string> roots = scan::backfill_roots(c, sys());
    if (roots.empty()) return;
    if (office_files(db()) > 0) return;
    save(Json{{"doc_backfill", true}});
    scand(Json{{"roots", roots}});
    logf("doc backfill queued for %d root(s)", static_cast<int>(roots.size()));
  } catch (const std::exception& e) {
    logf("doc backfill: %s", e.what());
  }
}

}  // namespace mw
