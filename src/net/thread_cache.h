// Threads kept for the next connection after theirs has closed. Starting a thread costs
// more than answering a small local request, and a UI polls the same few endpoints.
// Each task still has a thread to itself for as long as it runs.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace mw::net::detail {

class ThreadCache {
 public:
  // Threads are named `name`; one that has waited `idle_ms` without work ends.
  ThreadCache(std::string name, int idle_ms);
  // Runs `task` on a waiting thread, or on a new detached one when none waits. Throws
  // std::system_error when no thread can be started. Thread-safe.
  void run(std::function<void()> task);

 private:
  struct State;
  static void work(const std::shared_ptr<State>& st, std::function<void()> task);
  std::shared_ptr<State> state_;
};

}  // namespace mw::net::detail
