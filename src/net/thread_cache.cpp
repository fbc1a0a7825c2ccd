#include "net/thread_cache.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "sys/process.h"

namespace mw::net::detail {

struct ThreadCache::State {
  std::string name;
  std::chrono::milliseconds idle;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::size_t waiting = 0;  // threads parked in the wait below
};

void ThreadCache::work(const std::shared_ptr<State>& st, std::function<void()> task) {
  name_this_thread(st->name);
  for (;;) {
    try {
      task();
    } catch (...) {
      // A task reports its own failures; the thread stays usable.
    }
    task = nullptr;  // what the task held goes now, not when the next one comes
    std::unique_lock<std::mutex> lock(st->mu);
    ++st->waiting;
    bool got = st->cv.wait_for(lock, st->idle, [&] { return !st->tasks.empty(); });
    --st->waiting;
    if (!got) return;
    task = std::move(st->tasks.front());
    st->tasks.pop_front();
  }
}

ThreadCache::ThreadCache(std::string name, int idle_ms) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->idle = std::chrono::milliseconds(idle_ms);
}

void ThreadCache::run(std::function<void()> task) {
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    // Every queued task has a parked thread that will take it.
    if (state_->waiting > state_->tasks.size()) {
      state_->tasks.push_back(std::move(task));
      // Woken after the unlock: a thread woken under the lock would block on it
      // at once, a second sleep and wake for every connection.
      lock.unlock();
      state_->cv.notify_one();
      return;
    }
  }
  std::thread([st = state_, t = std::move(task)]() mutable { work(st, std::move(t)); }).detach();
}

}  // namespace mw::net::detail
