// The elevated half of the WebDAV client repair: the program started again with
// --repair-webdav (and --repair-dir, --repair-out) runs this and nothing else.
#pragma once
#include <string>

#include "sys/sys.h"

namespace mw {

// Enables the redirector where needed, writes the WebClient registry values, sets
// the start types, restarts both services and writes the outcome as JSON. `dir`
// and `out` may be empty. Returns the exit status: 0 repaired, 3 Windows must
// restart, 2 not repaired, refused, or not Windows.
int repair_child(const std::string& dir, const std::string& out, Sys& sys = sys_default());

}  // namespace mw
