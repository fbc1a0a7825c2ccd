// The heartbeat on the thread "mw-agent": keeps the device known to the
// service, fetches the upload tasks the service queued for it and carries them
// out one at a time.
#include <algorithm>

#include "agent/agent.h"
#include "ops/disk.h"
#include "remote/api_error.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace mw {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const char* const kRefused = "登录已失效，请重新登录";

std::string member(const Json& m, const char* key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  return it == m.end() ? "" : text_of(*it);
}

}  // namespace

BeatSchedule BeatSchedule::scaled(double f) const {
  auto mul = [f](milliseconds d) {
    return milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(d.count() * f)));
  };
  BeatSchedule s = *this;
  s.tick = mul(tick);
  s.ping = mul(ping);
  s.refused = mul(refused);
  s.step = mul(step);
  s.cap = mul(cap);
  return s;
}

milliseconds BeatSchedule::backoff(int failures) const {
  if (failures <= free_failures) return milliseconds(0);
  return std::min(cap, step * failures);
}

void Agent::set_beat_schedule(const BeatSchedule& s) {
  std::lock_guard<std::mutex> g(beat_mu_);
  beat_schedule_ = s;
}

BeatSchedule Agent::beat_schedule() const {
  std::lock_guard<std::mutex> g(beat_mu_);
  return beat_schedule_;
}

bool Agent::wait_stop(milliseconds d) {
  std::unique_lock<std::mutex> lock(stop_mu_);
  return stop_cv_.wait_for(lock, d, [this] { return stopped_; });
}

void Agent::set_notes(const std::string* auth_error, const std::string* task_note) {
  std::lock_guard<std::mutex> g(note_mu_);
  if (auth_error) auth_error_ = *auth_error;
  if (task_note) task_note_ = *task_note;
}

void Agent::beat() {
  // A plain flag beside the time rather than an optional, which g++ -O3 takes for
  // possibly uninitialized.
  bool pinged = false;  // false: ping at the next tick
  Clock::time_point last_ping;
  int failures = 0;
  const std::string none;
  while (!wait_stop(beat_schedule().tick)) {
    BeatSchedule s = beat_schedule();
    std::shared_ptr<remote::Api> client = api();
    if (client->token.empty()) {
      pinged = false;  // the first tick after a login pings at once
      continue;
    }
    try {
      if (!pinged || Clock::now() - last_ping > s.ping) {
        Json d = dev();
        client->ping(member(d, "name"), member(d, "os"));
        last_ping = Clock::now();
        pinged = true;
      }
      Json list = client->tasks();
      for (const Json& t : list) {
        if (stopping()) break;
        task(t);
      }
      set_notes(&none, nullptr);
      failures = 0;
    } catch (const remote::ApiError& e) {
      if (e.code == 401) {
        // The token stays: the service may accept it again, and only the user
        // can replace it.
        const std::string refused = kRefused;
        set_notes(&refused, nullptr);
        if (wait_stop(s.refused)) break;
        last_ping = Clock::now();
        pinged = true;
        continue;
      }
      ++failures;
      logf("heartbeat: %s", std::string(e.what()));
      if (failures > s.free_failures && wait_stop(s.backoff(failures))) break;
    } catch (const std::exception& e) {
      ++failures;
      logf("heartbeat: %s", std::string(e.what()));
      if (failures > s.free_failures && wait_stop(s.backoff(failures))) break;
    }
  }
}

Json Agent::run_task(const Json& t) {
  Json payload = t.is_object() ? t.value("payload", Json::object()) : Json::object();
  if (member(t, "kind") == "upload") {
    std::string given = member(payload, "path");
    std::optional<FileRow> r;
    if (!given.empty() && ops::printable(given)) r = db_->file(native(given, sys_));
    if (!r || r->is_dir) throw AgentError("文件不存在");
  }
  ops::Host h = host();
  return ops::serve(h, t);
}

void Agent::task(const Json& t) {
  const std::string id = member(t, "id");
  const std::string note = "处理请求 " + member(t, "kind");
  const std::string none;
  set_notes(nullptr, &note);
  try {
    Json result = run_task(t);
    api()->done(id, result);
    set_notes(nullptr, &none);
  } catch (const std::exception& e) {
    logf("task %s: %s", id, std::string(e.what()));
    set_notes(nullptr, &none);
    try {
      api()->done(id, Json::object(), ops::_err(e));
    } catch (const std::exception& again) {
      logf("task done: %s", std::string(again.what()));
    }
  }
}

}  // namespace mw
