/*
 * A worker thread waits until reported writes pass the last flush by `every` bytes, then flushes
 * with the lock released, so wrote() never waits for the disk. flushed_ takes the total read
 * before that flush, so bytes written meanwhile count toward the next.
 */
#include "util/flush_behind.h"

#include "sys/process.h"
#include "util/fileio.h"

namespace mw {

// thread_ is the last member, so every field run_() reads is set before the thread starts.
FlushBehind::FlushBehind(std::FILE* f, std::uint64_t every)
    : f_(f), every_(every), thread_([this] { run_(); }) {}

FlushBehind::~FlushBehind() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void FlushBehind::wrote(std::uint64_t total) {
  bool due;
  {
    std::lock_guard<std::mutex> g(m_);
    total_ = total;
    due = total_ - flushed_ >= every_;
  }
  if (due) cv_.notify_one();
}

void FlushBehind::run_() {
  name_this_thread("mw-flush");
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || total_ - flushed_ >= every_; });
    if (stop_) return;
    const std::uint64_t upto = total_;
    lk.unlock();
    // A failure shows in the caller's own sync at the end, which is what decides.
    flush_file(f_);
    lk.lock();
    flushed_ = upto;
  }
}

}  // namespace mw
