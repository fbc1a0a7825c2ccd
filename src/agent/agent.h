// The Agent owns everything long-lived in the process: the configuration, the index,
// the job registry, the drive controller and the service client. Every local API
// endpoint and every service task reaches the system through it.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "drive/drive.h"
#include "jobs/jobs.h"
#include "localdb/db.h"
#include "ops/ops.h"
#include "remote/api.h"
#include "sys/sys.h"
#include "util/json.h"

namespace mw {

// --- heartbeat schedule: begin ---
// The heartbeat's waits, all in one place. Production keeps these numbers; tests scale
// them down so that minutes of behaviour take seconds.
struct BeatSchedule {
  std::chrono::milliseconds tick{3000};      // between two ticks
  std::chrono::milliseconds ping{45000};     // a ping once more than this has passed
  std::chrono::milliseconds refused{120000}; // pause after the service refused the token
  std::chrono::milliseconds step{10000};     // back-off per failure in a row, from the third
  std::chrono::milliseconds cap{60000};      // longest back-off
  int free_failures = 2;                     // failures in a row before any back-off

  // Every wait multiplied by `f`.
  BeatSchedule scaled(double f) const;
  // The back-off after `failures` failures in a row; zero while they are few.
  std::chrono::milliseconds backoff(int failures) const;
};
// --- heartbeat schedule: end ---

class Agent {
 public:
  // Builds the agent: data directory, configuration, drive, index, jobs, device
  // identity, office merge, a save of the configuration. Throws on failure.
  explicit Agent(Sys& sys = sys_default());
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the drive and the heartbeat thread "mw-agent"; again after a login, which
  // restarts a stopped drive. A drive that cannot start (no credential store) is
  // logged and left stopped: the rest of the agent runs without it. Does nothing once
  // stop() has begun.
  void start();
  // Sets the stop event and waits for the heartbeat, then stops the drive and the job
  // pool (queued jobs still run) and closes the index. Safe from any thread, also
  // while start() runs; only the first call acts, and every call returns once it is
  // done.
  void stop();

  // The device descriptor {id, name, type, os}.
  Json dev() const;
  // Merges the pairs into the configuration and saves it; returns the result.
  Json save(const Json& pairs);
  Json status() const;
  Json pubcfg() const;

  // A consistent copy of the configuration dictionary.
  Json cfg() const;
  // For units that change their own keys (the end of a scan, the drive): runs `fn` on
  // a copy of the configuration under the configuration lock, saves the result and
  // makes it the in-memory copy.
  Json update_file(const std::function<void(Json&)>& fn);

  // Account (login, registration, logout) and what mirrors local state to the service.
  Json login(const std::string& server, const std::string& email, const std::string& password);
  Json register_(const std::string& server, const std::string& email, const std::string& password,
                 const std::string& name, const std::string& code);
  Json send_code(const std::string& server, const std::string& email);
  Json logout();
  void meta();
  Json devices();
  Json summary();

  // --- scanner (scan_ops.cpp): begin ---
  // Queues a "scan" job with the options {full, roots, exts} (anything but an object
  // counts as none) and returns its id at once.
  std::string scand(const Json& opts = Json::object());
  // --- scanner: end ---

  // --- providers, stitches and balance (provider_ops.cpp): begin ---
  // Saves a provider map (public fields plus access_key/secret_key), giving it a new
  // "pv" id when it has none; blank keys keep the stored ones. With `test`, a HEAD on
  // the bucket must succeed first, else its S3Error is thrown and nothing is stored.
  // Mirrored to the service when logged in (a failure is only logged).
  Provider savep(Json m, bool test = false);
  // Connection test of a provider form; fields the form lacks come from the stored
  // provider of its id. AgentError "缺少 <field>" for a missing endpoint, bucket or
  // style; S3Error when the bucket does not answer. Returns the milliseconds it took.
  std::int64_t testp(Json m);
  // Deletes the provider and its cloud drive tree. Without `force`, AgentError while
  // archived files with an object key still name it.
  void delp(const std::string& id, bool force = false);
  // Saves a stitch (the caller has checked its members) and mirrors it when logged in.
  Stitch savestitch(const Json& m);
  void delstitch(const std::string& id);
  // The Volcengine account balance behind a provider whose code is "volcengine".
  // AgentError for a missing or other provider; VolcError from the billing API.
  Json balance(const std::string& id);
  // --- providers: end ---

  // --- offload: migrate out and back (offload_ops.cpp): begin ---
  // Queues an "archive" job for the options (paths, move, provider_id, stitch_id);
  // returns its id. AgentError "请选择要迁出的文件或目录" when no path is given.
  std::string archive(const Json& opts);
  // Queues a "restore" job for the options (log_id, provider_id, paths, all,
  // keep_cloud, overwrite); returns its id. AgentError when nothing is selected.
  std::string restore(const Json& opts);
  // What the offload operations reach through the agent (index, service client,
  // configuration file, OS layer).
  ops::Host host();
  // --- offload: end ---

  // --- links (link_ops.cpp): begin ---
  // Queues a "share" job that uploads the file when it is on disk (else reuses its
  // cloud object) and links it; returns the job id. AgentError "缺少文件路径",
  // "文件不存在".
  std::string share(const std::string& path, const std::string& provider_id = "");
  // A share link made within the call: {url, expires_at, provider_id, provider_label,
  // name}. A local file is always uploaded; a cloud-only file or a file in a cloud
  // folder of the drive is linked where it lies.
  Json quicklink(const std::string& path, const std::string& provider_id = "");
  // --- links: end ---

  // --- cloud files: fetch, open, preview, edit (cloud_file_ops.cpp): begin ---
  // Queue jobs "fetch" / "open" for one path; return the job id. Every call here but
  // downloads() and reveal() fails with "缺少文件路径" for an empty or blank path.
  std::string fetch(const std::string& path);
  std::string open(const std::string& path);
  // The view link of the file (a URL valid 1800 s, or the local path).
  Json link(const std::string& path);
  Json preview(const std::string& path);
  Json downloads();
  Json reveal(const std::string& path);
  Json edit(const std::string& path);
  Json saveEdit(const std::string& path);
  // --- cloud files: end ---

  // --- heartbeat (heartbeat.cpp): begin ---
  // Replaces the heartbeat's schedule; takes effect at the heartbeat's next wait.
  void set_beat_schedule(const BeatSchedule& s);
  // --- heartbeat: end ---
  // --- share packs and housekeeping (share_ops.cpp, housekeeping_ops.cpp): begin ---
  // Packs the paths (a list, or one text) into one archive, uploads it and links it; a
  // single regular file gets a quick link instead. `job` receives the progress.
  Json sharepack(const Json& paths, const std::string& provider_id = "", Job* job = nullptr);
  // Queues a "share" job running sharepack; returns its id.
  std::string sharepack_job(const Json& paths, const std::string& provider_id = "");
  // The agent's own disk use, the index file included as target "db".
  Json selfusage();
  // Cleans the types (default tmp, cache, logs) and adds usage_after.
  Json selfclean(const std::vector<std::string>& types = {}, std::int64_t days = 7);
  // The OS layer that runs the system tar for packs (tests give a fake Windows).
  void set_pack_sys(Sys* sys) { pack_sys_ = sys; }
  // --- share packs and housekeeping: end ---

  // The current service client; replaced whole on login and logout, so a caller keeps
  // using the one it took.
  std::shared_ptr<remote::Api> api() const;

  Jobs& jobs() { return *jobs_; }
  DB& db() { return *db_; }
  Drive& drive() { return *drive_; }
  Sys& sys() { return sys_; }

  std::string auth_error() const;
  std::string task_note() const;

 private:
  void set_cfg(Json c);
  // dev() for a configuration already read: the status reads it once.
  Json dev_of(const Json& c) const;
  bool stopping() const;
  void beat();
  void set_api(std::shared_ptr<remote::Api> api);
  Json sign_in(const std::string& server, const std::function<Json(remote::Api&)>& call);

  // --- scanner private: begin ---
  // The one-time rescan for indexes built before office documents were scanned; the
  // last step of start(). Never throws.
  void backfill_docs() noexcept;
  // start() runs again at every login; the rescan check belongs to the first one only.
  std::atomic<bool> backfill_checked_{false};
  // --- scanner private: end ---
  // --- providers private: begin ---
  // --- providers private: end ---
  // --- heartbeat private: begin ---
  BeatSchedule beat_schedule() const;
  // Waits up to `d` for the stop event; true when it is set.
  bool wait_stop(std::chrono::milliseconds d);
  // One service task: carried out, then reported done or failed. Never throws.
  void task(const Json& t);
  // The task's work: an upload of a file the index knows (the service picks the path,
  // so nothing else on the disk is read for it).
  Json run_task(const Json& t);
  void set_notes(const std::string* auth_error, const std::string* task_note);
  mutable std::mutex beat_mu_;
  BeatSchedule beat_schedule_;
  // --- heartbeat private: end ---
  // --- offload private: begin ---
  // --- offload private: end ---
  // --- share packs private: begin ---
  Sys* pack_sys_ = nullptr;
  // --- share packs private: end ---

  Sys& sys_;
  const std::string os_;             // the device's `os`, asked of the system once
  mutable std::recursive_mutex lk_;  // serialises configuration writers
  mutable std::mutex cfg_mu_;        // guards the in-memory copy for readers
  Json cfg_;

  std::unique_ptr<Drive> drive_;
  std::unique_ptr<DB> db_;
  std::unique_ptr<Jobs> jobs_;
  mutable std::mutex api_mu_;
  // Built at first use: a stored login token is read from the platform's
  // credential store, a round trip the start line does not wait for.
  mutable std::shared_ptr<remote::Api> api_;

  std::mutex life_mu_;  // start() and stop() run one at a time
  mutable std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;    // the stop event, under stop_mu_
  bool stop_done_ = false;  // everything stop() stops is stopped, under stop_mu_
  std::thread th_;        // the heartbeat, under lk_

  mutable std::mutex note_mu_;
  std::string auth_error_;
  std::string task_note_;
};

// Default device name: host name, else node name, else "我的电脑"; at most 60 characters.
std::string devname(Sys& sys);
// "pc" and 16 lowercase hexadecimal digits.
std::string devid();
// The service address as stored: trimmed, no trailing "/", "https://" when no scheme.
// AgentError "请填写服务器地址" when empty.
std::string norm_server(const std::string& server);

}  // namespace mw
