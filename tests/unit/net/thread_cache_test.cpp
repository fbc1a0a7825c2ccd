// Connection threads kept for the next connection: each task still has a thread of its
// own while it runs, and a finished thread takes the next task instead of a new one.
#include "net/thread_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mw::net::detail {
namespace {

TEST(ThreadCache, TasksThatWaitForEachOtherRunAtOnce) {
  ThreadCache cache("test-conn", 60000);
  // Each of the three waits until all three have started: a thread shared by two of
  // them would never let the third start.
  constexpr int kTasks = 3;
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<bool>> all;
  for (int i = 0; i < kTasks; ++i) {
    auto done = std::make_shared<std::promise<bool>>();
    all.push_back(done->get_future());
    cache.run([started, done] {
      ++*started;
      for (int n = 0; n < 2000 && started->load() < kTasks; ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      done->set_value(started->load() == kTasks);
    });
  }
  for (auto& f : all) EXPECT_TRUE(f.get());
}

TEST(ThreadCache, AFinishedThreadTakesTheNextTask) {
  ThreadCache cache("test-conn", 60000);
  auto id_of_next = [&] {
    auto id = std::make_shared<std::promise<std::thread::id>>();
    cache.run([id] { id->set_value(std::this_thread::get_id()); });
    return id->get_future().get();
  };
  std::thread::id first = id_of_next();
  bool reused = false;
  // The first thread parks right after its task; give it the time a loaded machine takes.
  for (int i = 0; i < 50 && !reused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reused = id_of_next() == first;
  }
  EXPECT_TRUE(reused);
}

TEST(ThreadCache, ATaskThatThrowsLeavesTheThreadUsable) {
  ThreadCache cache("test-conn", 60000);
  cache.run([] { throw std::runtime_error("boom"); });
  auto ran = std::make_shared<std::promise<void>>();
  cache.run([ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace mw::net::detail
