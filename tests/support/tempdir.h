// A fresh temporary folder for one test, removed with everything in it afterwards.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace mw::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Writes `data` to `file`, creating parent folders.
void write_file(const std::filesystem::path& file, const std::string& data);
// The whole file's bytes ("" when missing).
std::string read_file(const std::filesystem::path& file);
// Names of the download partial files (".mwpart") directly in `folder`, sorted.
std::vector<std::string> partials(const std::filesystem::path& folder);

// Sets an environment variable for the lifetime of the object, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A loopback TCP port that was free a moment ago.
int free_port();

}  // namespace mw::test
