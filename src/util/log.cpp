/*
 * Stamps each message, writes it to standard error, then appends it to the agent log file with
 * size-based rotation; every failure is swallowed.
 */
#include "util/log.h"

#include <cstdio>
#include <mutex>
#include <system_error>

#include "util/fileio.h"
#include "util/home.h"

namespace fs = std::filesystem;

namespace mw {

void log(std::string_view msg) noexcept {
  try {
    std::string line = local_time(now());
    line += ' ';
    line.append(msg);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);

    // The lock covers only the file append, since append_line leaves serialising writers of one
    // file to its caller.
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    append_line(home() / "logs" / "agent.log", line, kLogRotateBytes);
  } catch (...) {
  }
}

void append_line(const fs::path& file, std::string_view line,
                 std::uintmax_t rotate_above) noexcept {
  try {
    std::error_code ec;
    make_private_dir(file.parent_path(), ec);
    auto size = fs::file_size(file, ec);
    // Rotation runs only when the size could be read; a missing file sets ec and is simply created
    // below.
    if (!ec && size > rotate_above) {
      fs::path old = file;
      old += ".1";
      fs::rename(file, old, ec);
    }
    if (std::FILE* out = open_private_file(file, true)) {
      std::fwrite(line.data(), 1, line.size(), out);
      std::fclose(out);
    }
  } catch (...) {
  }
}

}  // namespace mw
