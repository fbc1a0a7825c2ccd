// Installed applications and the folders they occupy, from the uninstall entries of
// the registry (Windows; elsewhere none), for the UI to offer as folders to pick.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scan/roots.h"
#include "sys/sys.h"
#include "util/json.h"

namespace mw {

struct App {
  std::string name, publisher, version;
  std::vector<Root> dirs;  // never empty

  Json to_json() const;
};

// What a native path names on disk: nullopt nothing, false a file, true a folder.
// Tests of the Windows rules on Linux pass their own.
using PathKind = std::function<std::optional<bool>(const std::string&)>;
PathKind disk_path_kind();

// At most 250 applications, sorted by name without regard to letter case.
std::vector<App> apps(Sys& sys = sys_default(), const PathKind& kind = disk_path_kind());

}  // namespace mw
