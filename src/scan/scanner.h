// The scan: walks the chosen roots top-down into the index in batches, mirrors the
// same batches to the service when logged in, and records the end of the scan in
// the configuration. Runs as a "scan" job.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/jobs.h"
#include "localdb/db.h"
#include "remote/api.h"
#include "scan/roots.h"
#include "sys/sys.h"
#include "util/json.h"

namespace mw::scan {

// Batches reach the index (and the service) once they hold this many entries.
inline constexpr std::size_t kBatch = 400;

// What a scan takes from the agent.
struct Env {
  DB* db = nullptr;
  Sys* sys = nullptr;
  // The service client held at the moment of the call (logins may replace it).
  std::function<std::shared_ptr<remote::Api>()> api;
  // The configuration as the agent holds it.
  std::function<Json()> config;
  // Changes config.json under the agent's configuration lock and makes the result
  // the agent's in-memory copy.
  std::function<void(const std::function<void(Json&)>&)> update_config;
  // Called before each folder is read, when set: lets tests change the disk mid-scan.
  std::function<void(const std::string& folder)> on_folder;
};

// One recorded folder or file, the same locally and towards the service.
struct Entry {
  std::string path, parent, name;
  bool is_dir = false;
  std::int64_t size = 0;
  std::string ext, kind;
  std::int64_t mtime = 0;

  Json to_json() const;  // the eight fields, in wire order
};

// The roots a scan with these options would walk (the configuration as it stands).
std::vector<Root> roots(const Env& env, bool full, const Json& opt_roots);

// Runs one scan with the options {full, roots, exts} (anything but an object counts as
// none) and returns its result: dirs, files, skip, bytes, server_entries, roots,
// server_synced and, after a sync failure, sync_error. Reports progress on `job`.
// Throws AgentError when there is nothing to scan; index and configuration failures
// pass through. Scans in one process run one after the other: a second one waits for
// the first to end, so neither's cleanup removes rows the other has just written.
Json run(const Env& env, Job& job, const Json& opts);

// Folder names the walk never enters (compared lower-cased); leading-dot folders
// are skipped besides.
bool skipped_name(const std::string& name, Flavor f);

// Paths of the one-time document rescan: `roots`, or `last_roots` when that is empty,
// each entry's path as it stands in the configuration, kept when its native form is
// an existing folder.
std::vector<std::string> backfill_roots(const Json& cfg, Sys& sys, const IsDir& is_dir = disk_is_dir());

}  // namespace mw::scan
