#include "jobs/jobs.h"

#include <algorithm>
#include <exception>

#include "sys/process.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/home.h"
#include "util/log.h"

namespace mw {

Json JobRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["kind"] = kind;
  j["state"] = state;
  j["progress"] = progress;
  j["total"] = total;
  j["message"] = message;
  j["result"] = result;
  j["error"] = error;
  j["created_at"] = created_at;
  j["started_at"] = started_at;
  j["finished_at"] = finished_at;
  return j;
}

Job::Job(std::string id, std::string kind) : id_(std::move(id)) {
  rec_.id = id_;
  rec_.kind = std::move(kind);
  rec_.created_at = now();
}

void Job::up(const Json& f) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = f.begin(); it != f.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "state") rec_.state = text_of(v);
    else if (k == "progress") rec_.progress = v.is_number() ? v.get<std::int64_t>() : 0;
    else if (k == "total") rec_.total = v.is_number() ? v.get<std::int64_t>() : 0;
    else if (k == "message") rec_.message = text_of(v);
    else if (k == "result") rec_.result = v.is_object() ? v : Json::object();
    else if (k == "error") rec_.error = text_of(v);
    else if (k == "started_at") rec_.started_at = v.get<std::int64_t>();
    else if (k == "finished_at") rec_.finished_at = v.get<std::int64_t>();
  }
}

JobRecord Job::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rec_;
}

Jobs::Jobs() = default;

Jobs::~Jobs() {
  stop();
  join();
}

std::string Jobs::add(const std::string& kind, JobFn fn) {
  auto job = std::make_shared<Job>(uuid_hex(), kind);
  // The check and the queueing are one step under the queue lock: a job that passed
  // the check while the pool stopped would otherwise find no worker and stay "queued".
  // Lock order: the queue lock, then the registry lock.
  std::lock_guard<std::mutex> queue_lock(q_mu_);
  if (stopping_) throw AgentError("任务队列已停止");
  // The workers start with the first job, not with the agent: a start of the process
  // then creates no thread it does not use yet. Started before the job is registered,
  // so a failure to start one leaves no job behind that no worker would take.
  while (workers_.size() < kWorkers) workers_.emplace_back([this] { worker(); });
  {
    std::lock_guard<std::mutex> lock(reg_mu_);
    order_.push_back(job);
    by_id_[job->id()] = job;
    if (order_.size() > kKeep) {
      // Oldest first by creation second; list order breaks ties (stable sort).
      std::vector<std::pair<std::int64_t, std::shared_ptr<Job>>> all;
      for (auto& j : order_) all.emplace_back(j->get().created_at, j);
      std::stable_sort(all.begin(), all.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::size_t drop = all.size() - kKeep;
      for (std::size_t i = 0; i < drop; ++i) {
        by_id_.erase(all[i].second->id());
        order_.remove(all[i].second);
      }
    }
  }
  queue_.emplace_back(job, std::move(fn));
  q_cv_.notify_one();
  return job->id();
}

std::optional<JobRecord> Jobs::get(const std::string& id) const {
  std::lock_guard<std::mutex> lock(reg_mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second->get();
}

std::vector<JobRecord> Jobs::list(std::size_t limit) const {
  std::vector<JobRecord> all;
  {
    std::lock_guard<std::mutex> lock(reg_mu_);
    for (auto& j : order_) all.push_back(j->get());
  }
  // Newest first; equal seconds keep insertion order.
  std::stable_sort(all.begin(), all.end(),
                   [](const JobRecord& a, const JobRecord& b) { return a.created_at > b.created_at; });
  if (all.size() > limit) all.resize(limit);
  return all;
}

std::vector<JobRecord> Jobs::busy() const {
  std::vector<JobRecord> out;
  std::lock_guard<std::mutex> lock(reg_mu_);
  for (auto& j : order_) {
    JobRecord r = j->get();
    if (r.state == "queued" || r.state == "running") out.push_back(std::move(r));
  }
  return out;
}

void Jobs::stop() {
  {
    std::lock_guard<std::mutex> lock(q_mu_);
    stopping_ = true;
  }
  q_cv_.notify_all();
}

void Jobs::join() {
  // The entry and the agent's destructor may both wait for the workers.
  std::lock_guard<std::mutex> lock(join_mu_);
  std::vector<std::thread> started;
  {
    std::lock_guard<std::mutex> queue_lock(q_mu_);
    started.swap(workers_);
  }
  for (auto& t : started) t.join();
}

void Jobs::worker() {
  // Named, or a worker would carry the name of whichever thread started the pool.
  name_this_thread("mw-job");
  for (;;) {
    std::pair<std::shared_ptr<Job>, JobFn> item;
    {
      std::unique_lock<std::mutex> lock(q_mu_);
      q_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    run(item.first, item.second);
  }
}

void Jobs::run(const std::shared_ptr<Job>& job, JobFn& fn) {
  job->up({{"state", "running"}, {"started_at", now()}, {"message", "正在执行"}});
  try {
    Json result = fn(*job);
    if (!result.is_object()) result = Json::object();
    job->up({{"state", "done"}, {"progress", 100}, {"finished_at", now()},
             {"message", "已完成"}, {"result", result}});
  } catch (const std::exception& e) {
    logf("job %s failed: %s", job->get().kind, std::string(e.what()));
    job->up({{"state", "failed"}, {"finished_at", now()}, {"error", std::string(e.what())},
             {"message", "失败"}});
  } catch (...) {
    logf("job %s failed: %s", job->get().kind, "unknown error");
    job->up({{"state", "failed"}, {"finished_at", now()}, {"error", "unknown error"},
             {"message", "失败"}});
  }
}

}  // namespace mw
