// Share packs: several files or folders written into one ".tar.zst" (or ".zip")
// that the agent uploads and links. Three ways to write one: libzstd under our
// own tar stream, the system's bsdtar, and zip so that sharing always works.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "jobs/jobs.h"
#include "sys/sys.h"
#include "util/json.h"

namespace mw::pack {

inline constexpr int DEFAULT_LEVEL = 12;
inline constexpr const char* DEFAULT_LABEL = "麦洛维分享";
inline constexpr int kZipLevel = 9;
inline constexpr std::int64_t kStaleAge = 86400;
// Above this many characters of names the system tar reads its list on standard
// input.
inline constexpr std::size_t kCommandBudget = 30000;

// What build() wrote.
struct Info {
  std::string path;    // the pack on disk
  std::string name;    // its file name
  std::string engine;  // "zstd" (.tar.zst) or "zip"
  int level = 0;       // the zstd level, or 9 for zip
  std::int64_t size = 0;
  std::int64_t bytes_in = 0;
  std::int64_t items = 0;
  std::string root;  // the common base folder
  Json to_json() const;
};

struct Options {
  Job* job = nullptr;
  int level = DEFAULT_LEVEL;
  std::string out;    // the output folder; empty: tmp/share of the data directory
  std::string label;  // name stem; empty: from the items
  // "zstd", "zstd-cli" or "zip"; empty picks the first that works, as engine()
  // says.
  std::string mode;
  Sys* sys = nullptr;  // runs the system tar; nullptr: the real system
};

// Packs the paths that exist (repeats dropped) into the output folder.
// AgentError "没有可打包的文件或文件夹" when none does; other AgentErrors when
// the pack cannot be written. A pack is only ever visible under its final name
// once it is complete.
Info build(const std::vector<std::string>& paths, const Options& opts = {});

// "zstd": the library is always built in.
std::string engine();

// The default output folder: "share" inside the data directory's "tmp".
std::string folder();

// Deletes files below `dir` (default folder()) modified before the second `days`
// (at least 0) days ago, and the subfolders that end empty; `dir` itself stays.
// Returns the bytes freed.
std::int64_t purge(const std::string& dir = "", std::int64_t days = 1);

}  // namespace mw::pack
