// Facts about local files as the offload operations need them. Links are never
// followed: a link is neither a file nor a folder here, so a migration never deletes
// or overwrites through one.
#pragma once
#include <cstdint>
#include <string>

#include "sys/sys.h"

namespace mw::ops::disk {

struct Stat {
  bool file = false;   // a regular file (not a link)
  bool dir = false;    // a folder (not a link)
  bool other = false;  // something else stands there: a link, a device, a pipe
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since the epoch
};

Stat stat(const std::string& path);
// stat() of what a link leads to when that is a regular file: a link to a file counts
// as that file for reading (opening, previewing, editing it in place), never for
// deciding what may be written over or deleted.
Stat read_stat(const std::string& path);
// A regular file, also when reached through a link: for reading only, never for
// deciding what may be written or deleted. False for a path holding a NUL, which
// would name another file once it reached the system.
bool readable_file(const std::string& path);
// Removes a regular file; false with the system's reason in `err`.
bool remove_file(const std::string& path, std::string& err);
// Waits until the file (and the folder entry naming it) is on the disk; false with the
// system's reason in `err`.
bool sync(const std::string& path, std::string& err);
// Sets access and modification times; false when that fails.
bool set_times(const std::string& path, std::int64_t t);
// The last component of a native path of that flavour.
std::string base_name(const std::string& path, Flavor f);
// The folder holding a native path of that flavour; "" for a root (it has none).
std::string parent(const std::string& path, Flavor f);

}  // namespace mw::ops::disk
