// Files opened, written and touched by their UTF-8 names (see util/fspath.h). The
// system calls behind these live in fileio_posix.cpp and fileio_windows.cpp.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace mw {

// fopen() of a UTF-8 name (the wide call on Windows). nullptr with errno set when the
// file cannot be opened. The caller closes it with std::fclose.
std::FILE* open_file(std::string_view utf8_path, const char* mode);

// Opens `file` for writing, emptied or (with `append`) at its end, for its owner alone
// whatever the umask: created with mode 0600, and one that an earlier version left wider
// is narrowed to 0600 (on Windows the profile's own permissions). For what the agent
// keeps in its data directory, never for the user's own files. nullptr with errno set
// when the file cannot be opened; the caller closes it with std::fclose.
std::FILE* open_private_file(const std::filesystem::path& file, bool append = false);

// Creates `dir` with its missing parents and leaves the folder itself to its owner alone
// (0700 whatever the umask; also narrows one that existed wider). Parents get the usual
// modes. On Windows the folder inherits the profile's permissions. Sets `ec` on failure.
void make_private_dir(const std::filesystem::path& dir, std::error_code& ec);

// Moves `f` to byte `offset`, also beyond 2 GiB; false with errno set on failure.
bool seek_file(std::FILE* f, std::uint64_t offset);

// Makes `data` the whole content of `file` so that no reader ever sees a part of it
// and no other user can read it: written to `file` + ".tmp" created owner-only from
// its first byte (mode 0600; on Windows the profile's own permissions), flushed to the
// disk, then renamed over `file` in one step. Throws std::runtime_error naming the file
// and the system's reason; `file` then keeps its old content and no temporary is left.
// A file that a crash makes worthless anyway (the record of a running process) passes
// `durable` false: still whole and owner-only, but not waited for on the disk.
void write_private_file(const std::filesystem::path& file, std::string_view data,
                        bool durable = true);

// Sets the access and modification times of a file or folder (not through a link) to
// `t` whole seconds since the epoch; false when that fails.
bool set_file_times(const std::filesystem::path& file, std::int64_t t);

// True when `file` itself is a symbolic link (on Windows also a junction), without
// following it; false when it is anything else or cannot be examined. The standard
// library cannot tell on Windows: its symlink_status follows links there.
bool is_link(const std::filesystem::path& file);

// Waits until the bytes of `file` are on the disk, and on POSIX also the folder entry
// that names it (a rename is only as lasting as its folder). Whoever deletes another
// copy of the data once this file holds it calls this first. False with the system's
// reason in `err`.
bool sync_file(const std::filesystem::path& file, std::string& err);

// Asks the system to start writing `length` bytes of `f` from `offset` to the disk and
// returns without waiting, so that a later sync_file finds little left to do. Where the
// system has no such request (it writes back on its own soon enough) nothing happens.
void start_writeback(std::FILE* f, std::uint64_t offset, std::uint64_t length);

// Waits until what was written to `f` so far is on the disk: its bytes and what is needed
// to read them back, not the folder entry (sync_file waits for that too). False when the
// system reports a failure.
bool flush_file(std::FILE* f);

namespace detail {
// Called with the file's path as sync_file starts; tests make the sync fail there.
// Empty in production.
extern std::function<void(const std::filesystem::path&)> before_sync;
// Called with the temporary file's path once it is written and flushed, before the
// rename; tests inspect it there. Empty in production.
extern std::function<void(const std::filesystem::path&)> after_private_temp;
}  // namespace detail

}  // namespace mw
