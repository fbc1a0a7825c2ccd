// Background jobs: long operations run on a pool of three workers while the UI polls
// their records. The registry keeps the 40 newest records, in memory only.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"

namespace mw {

// A job record, as readers see it (always a copy).
struct JobRecord {
  std::string id;
  std::string kind;
  std::string state = "queued";  // queued, running, done, failed
  std::int64_t progress = 0;
  std::int64_t total = 0;
  std::string message;
  Json result = Json::object();
  std::string error;
  std::int64_t created_at = 0;
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;

  Json to_json() const;
};

// The live record of one job. A job changes it only through up(); every reader gets
// a copy through get().
class Job {
 public:
  Job(std::string id, std::string kind);

  // Merges the given fields (any of the record's keys) into the record.
  void up(const Json& fields);
  JobRecord get() const;

  const std::string& id() const { return id_; }

 private:
  const std::string id_;
  mutable std::mutex mu_;
  JobRecord rec_;
};

// The job function: reports through the handle, returns a result object (or null for
// none), fails by throwing.
using JobFn = std::function<Json(Job&)>;

class Jobs {
 public:
  static constexpr std::size_t kWorkers = 3;
  static constexpr std::size_t kKeep = 40;

  Jobs();
  ~Jobs();  // stops the pool and waits for the workers
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Registers a queued job and hands it to the pool; returns its id. Throws
  // AgentError after stop() (also when the two race: a job is either refused or run).
  std::string add(const std::string& kind, JobFn fn);
  std::optional<JobRecord> get(const std::string& id) const;
  // Newest first, at most `limit`.
  std::vector<JobRecord> list(std::size_t limit = 20) const;
  // Queued and running records, oldest first.
  std::vector<JobRecord> busy() const;

  // Shuts the pool without cancelling anything: queued jobs still run. Returns at once.
  void stop();
  // Waits until the workers have finished every queued job (after stop()). Safe from
  // several threads.
  void join();

 private:
  void worker();
  void run(const std::shared_ptr<Job>& job, JobFn& fn);

  mutable std::mutex reg_mu_;  // the registry lock: taken before a record's lock
  std::list<std::shared_ptr<Job>> order_;  // insertion order
  std::map<std::string, std::shared_ptr<Job>> by_id_;

  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<std::pair<std::shared_ptr<Job>, JobFn>> queue_;
  bool stopping_ = false;
  std::mutex join_mu_;
  std::vector<std::thread> workers_;  // started by the first add(); under q_mu_
};

}  // namespace mw
