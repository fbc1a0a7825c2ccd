#include "agent/agent.h"

#include <chrono>

#include "scan/exts.h"
#include "sys/process.h"
#include "util/crypto.h"
#include "util/fspath.h"
#include "util/secret.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace mw {

namespace {

Json get_or(const Json& c, const char* key, const Json& def) {
  auto it = c.find(key);
  return it == c.end() || it->is_null() ? def : *it;
}

bool empty_value(const Json& c, const char* key) {
  auto it = c.find(key);
  return it == c.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
}

// A list value, or [] when absent, not a list, or empty.
Json list_or_empty(const Json& c, const char* key) {
  auto it = c.find(key);
  return it != c.end() && it->is_array() ? *it : Json::array();
}

// The configuration file, or {} when it is missing or damaged. A damaged file is kept
// beside the fresh one as config.json.broken-<time>, so nothing the user had is lost.
Json load_config() {
  std::filesystem::path file = path("config.json");
  Json c = load_json(file, Json());
  if (c.is_object()) return c;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::filesystem::path keep = file;
    keep += ".broken-" + std::to_string(now());
    std::filesystem::copy_file(file, keep, std::filesystem::copy_options::overwrite_existing, ec);
    // The copy keeps the modes of a file that an earlier version may have left readable.
    std::filesystem::permissions(
        keep, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    logf("config.json unreadable, starting fresh; kept as %s", utf8(keep.filename()));
  }
  return Json::object();
}

}  // namespace

std::string devid() { return "pc" + random_hex(8); }

std::string devname(Sys& sys) {
  std::string n = trim(sys.hostname());
  if (n.empty()) n = trim(sys.nodename());
  if (n.empty()) n = "我的电脑";
  return u8cut(n, 60);
}

Agent::Agent(Sys& sys) : sys_(sys), os_(u8cut(sys.os_name() + " " + sys.os_release(), 60)) {
  ensure();
  std::error_code ec;
  const bool had_file = std::filesystem::exists(path("config.json"), ec);
  Json c = load_config();
  cfg_ = c;
  DriveHost dh;
  dh.cfg = [this] { return cfg(); };
  dh.update_file = [this](const std::function<void(Json&)>& fn) { return update_file(fn); };
  dh.save = [this](const Json& pairs) { return save(pairs); };
  dh.db = [this]() -> DB& { return *db_; };
  dh.sys = &sys_;
  drive_ = std::make_unique<Drive>(std::move(dh));
  DBOptions opt = default_db_options();
  opt.sys = &sys_;
  opt.protect = [this](const std::string& v) { return protect(v, sys_); };
  opt.unprotect = [this](const std::string& v) { return unprotect(v, sys_); };
  opt.forget = [this](const std::string& v) { forget(v, sys_); };
  db_ = std::make_unique<DB>(path("index.db"), opt);
  jobs_ = std::make_unique<Jobs>();

  if (empty_value(c, "device_id")) c["device_id"] = devid();
  if (empty_value(c, "device_name")) c["device_name"] = devname(sys_);
  if (!c.contains("server")) c["server"] = "";
  if (!c.contains("user")) c["user"] = Json::object();
  if (!c.contains("token")) c["token"] = "";
  office_merge(c);
  // Saved as before, but a start that changed nothing in the file neither
  // writes nor flushes it. A first file is not waited for on the disk: a crash
  // before the drive's start saves it again (durably) loses only the fresh
  // device id, which the next start makes anew; a file that held the user's
  // settings is replaced durably.
  save_json_if_changed(path("config.json"), c, had_file);
  set_cfg(c);
}

void Agent::set_api(std::shared_ptr<remote::Api> api) {
  std::lock_guard<std::mutex> g(api_mu_);
  api_ = std::move(api);
}

std::shared_ptr<remote::Api> Agent::api() const {
  std::lock_guard<std::mutex> g(api_mu_);
  if (!api_) {
    // A token written by an earlier version stands readable in the file; it is
    // used as it is until the next login stores it protected.
    Json c = cfg();
    std::string token = text_of(get_or(c, "token", ""));
    if (is_stored_form(token)) token = unprotect(token, sys_);
    api_ = std::make_shared<remote::Api>(text_of(get_or(c, "server", "")), token,
                                         text_of(get_or(c, "device_id", "")), sys_);
  }
  return api_;
}

Agent::~Agent() {
  stop();
  if (jobs_) jobs_->join();
}

void Agent::set_cfg(Json c) {
  std::lock_guard<std::mutex> g(cfg_mu_);
  cfg_ = std::move(c);
}

Json Agent::cfg() const {
  std::lock_guard<std::mutex> g(cfg_mu_);
  return cfg_;
}

Json Agent::save(const Json& pairs) {
  std::lock_guard<std::recursive_mutex> lock(lk_);
  Json c = cfg();
  for (auto it = pairs.begin(); it != pairs.end(); ++it) c[it.key()] = it.value();
  save_json(path("config.json"), c);
  set_cfg(c);
  return c;
}

Json Agent::update_file(const std::function<void(Json&)>& fn) {
  std::lock_guard<std::recursive_mutex> lock(lk_);
  // Every writer holds this lock and saves what it keeps in memory, so the in-memory
  // copy is the file's content. Reading the file instead would turn a missing or
  // unreadable config.json into {} and save that over the device id, login and roots.
  Json c = cfg();
  fn(c);
  save_json_if_changed(path("config.json"), c);
  set_cfg(c);
  return c;
}

void Agent::start() {
  {
    // One start or stop at a time, and none after stop: a login finishing while the
    // process stops must not bring the drive or the heartbeat back.
    std::lock_guard<std::mutex> life(life_mu_);
    if (stopping()) return;
    // The drive is the one part that cannot run without the platform's credential
    // store (a server or a container has none): everything else still serves, and
    // the drive's own start answers with the store's reason when it is asked for.
    try {
      drive_->start();
    } catch (const std::exception& e) {
      log(std::string("drive start: ") + e.what());
    }
    std::lock_guard<std::recursive_mutex> lock(lk_);
    if (!th_.joinable()) {
      th_ = std::thread([this] {
        name_this_thread("mw-agent");
        beat();
      });
    }
  }
  logf("agent start v%s device=%s", MW_VERSION, text_of(get_or(cfg(), "device_id", "")));
  if (!backfill_checked_.exchange(true)) backfill_docs();
}

bool Agent::stopping() const {
  std::lock_guard<std::mutex> lock(stop_mu_);
  return stopped_;
}

void Agent::stop() {
  std::thread heartbeat;
  {
    std::lock_guard<std::mutex> life(life_mu_);
    {
      std::unique_lock<std::mutex> lock(stop_mu_);
      if (stopped_) {
        // A later caller returns only once everything is stopped, like the first.
        stop_cv_.wait(lock, [this] { return stop_done_; });
        return;
      }
      stopped_ = true;
    }
    stop_cv_.notify_all();
    std::lock_guard<std::recursive_mutex> lock(lk_);
    heartbeat = std::move(th_);
  }
  // Joined outside the locks, since a tick may be saving the configuration. The
  // heartbeat uses the agent, the index and the service client: it must be gone
  // before any of them is closed or destroyed.
  if (heartbeat.joinable()) heartbeat.join();
  // The mapping would outlive the server it points at.
  drive_->unmap_own();
  drive_->stop();
  jobs_->stop();
  // Jobs still queued may touch the index after this; every use of a closed index
  // fails with an error, which ends such a job as failed.
  db_->close();
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_done_ = true;
  }
  stop_cv_.notify_all();
}

std::string Agent::auth_error() const {
  std::lock_guard<std::mutex> g(note_mu_);
  return auth_error_;
}

std::string Agent::task_note() const {
  std::lock_guard<std::mutex> g(note_mu_);
  return task_note_;
}

Json Agent::dev() const { return dev_of(cfg()); }

Json Agent::dev_of(const Json& c) const {
  std::string name = text_of(get_or(c, "device_name", ""));
  if (name.empty()) name = devname(sys_);
  return Json{
      {"id", text_of(get_or(c, "device_id", ""))}, {"name", name}, {"type", "pc"}, {"os", os_}};
}

Json Agent::status() const {
  Json c = cfg();
  Json user = get_or(c, "user", Json::object());
  if (!user.is_object()) user = Json::object();
  Json busy = Json::array();
  bool scanning = false;
  for (const auto& r : jobs_->busy()) {
    busy.push_back(r.to_json());
    if (r.kind == "scan") scanning = true;
  }
  Json counts = Json::object();
  try {
    counts = db_->counts().to_json();
  } catch (const std::exception&) {
  }
  bool has_token = !api()->token.empty();
  return Json{{"version", MW_VERSION},
              {"logged_in", has_token && !user.empty()},
              {"user", std::move(user)},
              {"device", dev_of(c)},
              {"server", text_of(get_or(c, "server", ""))},
              {"auth_error", auth_error()},
              {"task_note", task_note()},
              {"counts", std::move(counts)},
              {"drive", drive_->info(c)},
              {"last_scan", get_or(c, "last_scan", 0)},
              {"last_sync_error", text_of(get_or(c, "last_sync_error", ""))},
              {"meta_error", text_of(get_or(c, "meta_error", ""))},
              {"jobs", std::move(busy)},
              {"scanning", scanning}};
}

Json Agent::pubcfg() const {
  Json c = cfg();
  Json exts = list_or_empty(c, "exts");
  if (exts.empty()) exts = DEFAULT_EXT;
  return Json{{"server", text_of(get_or(c, "server", ""))},
              {"roots", list_or_empty(c, "roots")},
              {"skip_paths", list_or_empty(c, "skip_paths")},
              {"exts", exts},
              {"device_name", get_or(c, "device_name", "")},
              {"device_id", get_or(c, "device_id", "")},
              {"drive_auto", truthy(get_or(c, "drive_auto", false))},
              {"drive_letter", text_of(get_or(c, "drive_letter", ""))},
              {"last_scan", get_or(c, "last_scan", 0)},
              {"last_roots", list_or_empty(c, "last_roots")},
              {"meta_error", text_of(get_or(c, "meta_error", ""))},
              {"quick_link_provider", text_of(get_or(c, "quick_link_provider", ""))},
              {"quick_notify", truthy(get_or(c, "quick_notify", true))},
              {"quick_menu", truthy(get_or(c, "quick_menu", true))},
              {"drive_cloud", truthy(get_or(c, "drive_cloud", true))}};
}

}  // namespace mw
