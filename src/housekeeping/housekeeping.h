// The agent's own disk use: what its temporary, cache and log folders and the
// index hold, and freeing it on request. Touches nothing but what the agent
// made.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace mw::housekeeping {

// Extra targets beyond tmp, cache and logs, by name, in order (the agent adds
// "db").
using Targets = std::vector<std::pair<std::string, std::string>>;

inline const std::vector<std::string> kTypes = {"tmp", "cache", "logs", "share", "vacuum"};
inline const std::vector<std::string> kDefaultTypes = {"tmp", "cache", "logs"};

struct Size {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
};

// A file: its size and 1; a folder: every file below it at any depth (links not
// followed); anything else, or what cannot be read: 0 and 0.
Size size_of(const std::string& path);

// {targets: {name: {path, bytes, files}}, total, files}.
Json usage(const Targets& extra = {});

// Carries out the clean types (the default three when none are given) and
// returns {types, detail, bytes, files, days}. Single failures are passed over
// or logged.
Json clean(const std::vector<std::string>& types = {}, std::int64_t days = 7,
           const Targets& extra = {});

}  // namespace mw::housekeeping
