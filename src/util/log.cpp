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

    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    fs::path dir = home() / "logs";
    std::error_code ec;
    make_private_dir(dir, ec);
    fs::path file = dir / "agent.log";
    auto size = fs::file_size(file, ec);
    if (!ec && size > kLogRotateBytes) fs::rename(file, dir / "agent.log.1", ec);
    if (std::FILE* out = open_private_file(file, true)) {
      std::fwrite(line.data(), 1, line.size(), out);
      std::fclose(out);
    }
  } catch (...) {
  }
}

}  // namespace mw
