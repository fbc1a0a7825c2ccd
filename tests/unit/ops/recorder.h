// The real system, with the shell's "open" recorded instead of started and the home
// folder (so the Downloads folder) movable into a test's folder.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "sys/sys.h"

namespace mw::test {

class Recorder : public SysWrapper {
 public:
  Recorder() : SysWrapper(sys_default()) {}
  void open_default(const std::string& p) override {
    std::lock_guard<std::mutex> g(mu_);
    opened_.push_back(p);
  }
  std::string home_dir() override { return home.empty() ? target().home_dir() : home; }
  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> g(mu_);
    return opened_;
  }
  std::string home;

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
};

}  // namespace mw::test
