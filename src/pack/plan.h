// What goes into a pack, worked out before a byte is written: the items, their
// common base folder, the member names and the files below each folder. Private
// to the unit.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jobs/jobs.h"
#include "pack/pack.h"
#include "sys/sys.h"

namespace mw::pack {

struct Member {
  std::string name;  // member name inside the pack, "/" separators
  std::string src;   // the file on disk; empty for a folder member
  bool dir = false;
  std::int64_t size = 0;  // as listed; 0 when unreadable
  std::int64_t mtime = 0;
};

struct Item {
  std::string path;  // native form
  bool dir = false;
  bool inside = false;  // the item is base or lies below it
  std::string arc;      // its name in the pack
  std::string base;     // its base name, as progress shows it
  std::vector<Member> members;
};

struct Plan {
  std::string base;
  std::vector<Item> items;
  std::int64_t total = 0;
};

// Items from the paths: native forms that exist, repeats by path key dropped,
// in order.
std::vector<std::string> existing_items(const std::vector<std::string>& paths);
// The common base folder of the items, by the rule of the flavour's paths.
std::string common_base(const std::vector<std::string>& items, Flavor f);
// Walks every item and names every member. Names are unique at the top: an item
// that lies outside base and would clash with another takes " (2)", " (3)"...
// before its extension; a file reached twice through nested selections is
// packed once.
Plan make_plan(const std::vector<std::string>& items, Flavor f);

// Progress of a build as the job shows it.
class Reporter {
 public:
  Reporter(Job* job, std::int64_t total) : job_(job), total_(total) {}
  void report(const std::string& name);
  void add(std::int64_t n) { done_ += n; }
  void reset() { done_ = 0; }
  void finish() { done_ = total_; }
  Job* job() const { return job_; }

 private:
  Job* job_;
  std::int64_t total_;
  std::int64_t done_ = 0;
};

// The libarchive writers. Throw std::runtime_error with the reason when the
// pack cannot be written; the caller removes the partial file.
void write_tar_zst(const Plan& plan, const std::string& out, int level, Reporter& rep);
void write_zip(const Plan& plan, const std::string& out, Reporter& rep);

// The system tar. Throws AgentError with the user-facing reason for a fallback.
void write_with_system_tar(const Plan& plan, const std::string& out, int level, Reporter& rep,
                           Sys& sys);
// The probed tar for `sys` ("" when none fits); probed once per process.
std::string system_tar(Sys& sys);
// Forgets every probe (tests start each case with a fresh OS layer).
void forget_system_tar();

}  // namespace mw::pack
