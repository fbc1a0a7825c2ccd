// Windows halves of the folder and disk calls of the OS layer: free space and the
// checks an elevated writer makes before it trusts a folder.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mw::winfs {

// The owner is this process's user, SYSTEM or the Administrators group.
bool owner_is_us(PSID owner);
// GetDiskFreeSpaceExW's bytes available to the caller; nullopt when asking fails.
std::optional<std::uint64_t> free_space(const std::string& path);
// Sys::check_owned_dir.
void check_owned_dir(const std::string& top, const std::string& path);

}  // namespace mw::winfs
