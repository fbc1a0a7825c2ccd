// Keeps a file that is being written flushed to the disk from a thread of its own, so
// that the sync after its last write has only the tail left. On a disk with a write cache
// that final sync would otherwise wait for the whole file at once; here the waits happen
// while the writer goes on.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

namespace mw {

class FlushBehind {
 public:
  // Flushes `f` each time `every` more bytes were reported through wrote(). `f` stays
  // open until this object is gone.
  FlushBehind(std::FILE* f, std::uint64_t every);
  // Waits for a flush under way; starts none.
  ~FlushBehind();
  FlushBehind(const FlushBehind&) = delete;
  FlushBehind& operator=(const FlushBehind&) = delete;

  // `total`: the bytes written to the file so far.
  void wrote(std::uint64_t total);

 private:
  void run_();

  std::FILE* f_;
  const std::uint64_t every_;
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t total_ = 0;    // reported by the writer
  std::uint64_t flushed_ = 0;  // what the last flush covered
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mw
