/*
 * Cleans up test folders and reads and writes files there as raw bytes.
 */
#include "support/tempdir.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace mw::test {

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner full rights on the top folder first, so a test that made it read-only still
  // lets it be removed; all errors are ignored.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& file, const std::string& data) {
  std::error_code ec;
  // Errors while creating the folders are ignored; the open of the stream then fails and nothing
  // is written.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> partials(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be read, or an error partway through, ends the listing with what was
  // gathered so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The name must be longer than the suffix, so "a.mwpart" counts and a bare ".mwpart" does not.
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".mwpart") == 0) out.push_back(name);
  }
  // Sorted, so tests can compare the result with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mw::test
