/*
 * Tests the Jobs pool. Each job is added with a kind and a function, runs on a worker thread and
 * leaves a JobRecord that get, list and busy return as copies. Gate holds a job inside its
 * function until the test releases it, and wait_state polls get until a record reaches a state.
 * The tests expect three jobs to run at once, at most 40 records to be kept with the oldest
 * evicted even while it runs, and newest-first listing. stop refuses new jobs but lets accepted
 * ones finish, and join waits for the workers from any number of threads.
 */
#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/tempdir.h"
#include "util/errors.h"

using namespace mw;
using namespace std::chrono_literals;

namespace {

// A latch the test opens to let blocked jobs finish.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Polls up to 500 times at 10 ms, about five seconds. On timeout it records a failure and returns
// an empty record, so the caller's checks fail instead of dereferencing nothing.
JobRecord wait_state(Jobs& jobs, const std::string& id, const std::string& state) {
  for (int i = 0; i < 500; ++i) {
    auto r = jobs.get(id);
    if (r && r->state == state) return *r;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "job " << id << " never reached " << state;
  return {};
}

// Newest second first; records of the same second keep their insertion order.
void expect_list_order(const std::vector<JobRecord>& listed, const std::vector<std::string>& inserted) {
  // Index of the id in insertion order. An id that was never inserted gives inserted.size().
  auto pos = [&](const std::string& id) {
    return std::find(inserted.begin(), inserted.end(), id) - inserted.begin();
  };
  // Checks each adjacent pair: created_at must not rise, and on a tie the id inserted earlier must
  // come first.
  for (std::size_t i = 1; i < listed.size(); ++i) {
    EXPECT_GE(listed[i - 1].created_at, listed[i].created_at);
    if (listed[i - 1].created_at == listed[i].created_at) {
      EXPECT_LT(pos(listed[i - 1].id), pos(listed[i].id));
    }
  }
}

class JobsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Points MW_HOME at the test's own folder for the lifetime of the fixture.
  test::ScopedEnv home{"MW_HOME", dir.str().c_str()};
};

}  // namespace

TEST_F(JobsTest, ThreeRunAtOnceTheFourthWaits) {
  Jobs jobs;
  Gate gate;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(jobs.add("scan", [&](Job&) { gate.wait(); return Json(); }));
  for (int i = 0; i < 3; ++i) wait_state(jobs, ids[i], "running");
  // Gives a fourth worker, if one existed, time to take the job before it is checked as still
  // queued.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(jobs.get(ids[3])->state, "queued");
  // busy counts queued and running jobs together: three running plus one queued gives 4.
  EXPECT_EQ(jobs.busy().size(), 4u);
  EXPECT_EQ(jobs.busy().front().id, ids[0]);  // oldest first
  gate.release();
  for (auto& id : ids) wait_state(jobs, id, "done");
  EXPECT_TRUE(jobs.busy().empty());
}

TEST_F(JobsTest, RecordsOfDoneAndFailedJobs) {
  Jobs jobs;
  std::string none = jobs.add("open", [](Job&) { return Json(); });
  std::string counted = jobs.add("archive", [](Job& j) {
    j.up({{"total", 5}, {"progress", 5}, {"message", "迁出中"}});
    return Json{{"moved", 5}};
  });
  std::string bad = jobs.add("restore", [](Job&) -> Json { throw AgentError("云存储不存在"); });

  JobRecord a = wait_state(jobs, none, "done");
  // A job that returns an empty Json still records an empty object, progress 100 and the done
  // message.
  EXPECT_EQ(a.result, Json::object());
  EXPECT_EQ(a.progress, 100);
  EXPECT_EQ(a.message, "已完成");
  EXPECT_GT(a.finished_at, 0);
  EXPECT_GT(a.started_at, 0);

  JobRecord b = wait_state(jobs, counted, "done");
  // total keeps what the job reported, while progress is set to 100 at the end whatever the job
  // last sent.
  EXPECT_EQ(b.total, 5);
  EXPECT_EQ(b.progress, 100);
  EXPECT_EQ(b.result, (Json{{"moved", 5}}));

  JobRecord c = wait_state(jobs, bad, "failed");
  EXPECT_EQ(c.error, "云存储不存在");
  EXPECT_EQ(c.message, "失败");
  EXPECT_GT(c.finished_at, 0);

  Json j = c.to_json();
  std::vector<std::string> keys;
  // Iterating gives to_json's key order, which the next check fixes exactly.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "state", "progress", "total", "message",
                                            "result", "error", "created_at", "started_at",
                                            "finished_at"}));
  EXPECT_EQ(c.id.size(), 32u);
}

TEST_F(JobsTest, The41stRecordEvictsTheOldestEvenWhileItRuns) {
  Jobs jobs;
  Gate gate;
  std::atomic<bool> first_finished{false};
  std::string first = jobs.add("scan", [&](Job&) {
    gate.wait();
    first_finished = true;
    return Json();
  });
  wait_state(jobs, first, "running");
  std::vector<std::string> rest;
  // Forty more records make 41, so the first record is evicted while its job is still blocked on
  // the gate.
  for (int i = 0; i < 40; ++i) rest.push_back(jobs.add("open", [](Job&) { return Json(); }));
  EXPECT_FALSE(jobs.get(first).has_value());
  EXPECT_TRUE(jobs.get(rest.front()).has_value());
  auto listed = jobs.list(40);
  ASSERT_EQ(listed.size(), 40u);
  expect_list_order(listed, rest);
  gate.release();
  // Waits up to about two seconds for the evicted job to end.
  for (int i = 0; i < 200 && !first_finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(first_finished);  // the evicted job still ran to its end
}

TEST_F(JobsTest, ListCutsToLimitAndReadersGetCopies) {
  Jobs jobs;
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(jobs.add("open", [](Job&) { return Json(); }));
  for (auto& id : ids) wait_state(jobs, id, "done");
  EXPECT_EQ(jobs.list(40).size(), 12u);
  EXPECT_EQ(jobs.list(5).size(), 5u);
  expect_list_order(jobs.list(40), ids);
  JobRecord copy = *jobs.get(ids[0]);
  // get returned a copy, so this change must not reach the stored record.
  copy.state = "tampered";
  EXPECT_EQ(jobs.get(ids[0])->state, "done");
}

TEST_F(JobsTest, StopLetsQueuedJobsFinishAndRefusesNewOnes) {
  Jobs jobs;
  std::atomic<int> ran{0};
  for (int i = 0; i < 6; ++i)
    jobs.add("scan", [&](Job&) {
      std::this_thread::sleep_for(20ms);
      ++ran;
      return Json();
    });
  // Six jobs are added, and with three workers at least three are still queued at the stop. All
  // six must still run.
  jobs.stop();
  EXPECT_THROW(jobs.add("scan", [](Job&) { return Json(); }), AgentError);
  jobs.join();
  EXPECT_EQ(ran.load(), 6);
}

// A job added while another thread stops the pool is either refused or run: never left
// "queued" with no worker to take it. The window is small, so the race is run often.
TEST_F(JobsTest, AddRacingStopIsRefusedOrRun) {
  // The stop is delayed by 0 to 49 microseconds, varying by round, so it lands at different points
  // of the adder's loop.
  for (int round = 0; round < 200; ++round) {
    Jobs jobs;
    std::atomic<int> ran{0};
    std::vector<std::string> accepted;
    std::atomic<bool> go{false};
    std::thread adder([&] {
      while (!go) std::this_thread::yield();
      for (;;) {
        try {
          accepted.push_back(jobs.add("scan", [&](Job&) {
            ++ran;
            return Json();
          }));
        } catch (const AgentError&) {
          return;
        }
      }
    });
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
    jobs.stop();
    adder.join();
    jobs.join();
    // Each accepted job must have run exactly once. A job left queued with no worker would make
    // ran smaller than accepted.
    ASSERT_EQ(ran.load(), static_cast<int>(accepted.size())) << "round " << round;
    for (const auto& id : accepted) {
      auto r = jobs.get(id);
      // More than 40 adds evict early records, so a missing record is skipped rather than failed.
      if (r) {
        EXPECT_EQ(r->state, "done") << "round " << round;
      }
    }
  }
}

// The entry and the agent's destructor both wait for the workers; neither may return
// before the last job ended (joining one thread twice at once aborts the process).
TEST_F(JobsTest, JoinFromTwoThreads) {
  Jobs jobs;
  Gate gate;
  std::string id = jobs.add("scan", [&](Job&) {
    gate.wait();
    return Json();
  });
  // Both threads join while the only job is still blocked, so neither may return before the gate
  // opens.
  jobs.stop();
  std::atomic<int> returned{0};
  std::thread a([&] {
    jobs.join();
    if (jobs.get(id)->state == "done") ++returned;
  });
  std::thread b([&] {
    jobs.join();
    if (jobs.get(id)->state == "done") ++returned;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned.load(), 0);
  gate.release();
  a.join();
  b.join();
  EXPECT_EQ(returned.load(), 2);
}
