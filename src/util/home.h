// The per-user data directory and the clock.
#pragma once
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "sys/sys.h"

namespace mw {

// The data directory, created (with parents) on every call: MW_HOME when set,
// otherwise the platform's per-user application folder.
std::filesystem::path home();

// The data directory's native path that the rules give for `sys`, without creating
// it: MW_HOME made absolute; on Windows Marrowick in %APPDATA% (the home folder when
// that is unset or empty); on macOS ~/Library/Application Support/Marrowick; elsewhere
// marrowick in $XDG_CONFIG_HOME (~/.config when that is unset or empty).
std::string data_dir(Sys& sys);

// home() joined with the given names (UTF-8).
std::filesystem::path path(std::initializer_list<std::string> names);
inline std::filesystem::path path(const std::string& name) { return path({name}); }

// Creates the data directory and its cache, logs and tmp folders.
void ensure();

// Whole seconds since the Unix epoch.
std::int64_t now();

// `t` (epoch seconds) as local time in strftime `fmt`.
std::string local_time(std::int64_t t, const char* fmt = "%Y-%m-%d %H:%M:%S");
// `t` (epoch seconds) as UTC in strftime `fmt`.
std::string utc_time(std::int64_t t, const char* fmt);

}  // namespace mw
