// The files that the repair's parent and child share: the repair folder, its log
// and the result file. Private to the drive unit.
#pragma once
#include <optional>
#include <string>

#include "sys/sys.h"
#include "util/json.h"

namespace mw::repairfiles {

// C:\Users\Public\Marrowick\Repair (PUBLIC honoured), made private to its owner,
// SYSTEM and the Administrators; the data directory's tmp folder when that folder
// cannot be made or written, or when it or the Marrowick folder above it is a
// junction or belongs to another account.
std::string repair_dir(Sys& sys);

// The folder the repair folder lives in: C:\Users\Public\Marrowick (PUBLIC honoured).
std::string public_root(Sys& sys);

// The highest folder of `dir` that must be owned by this user, SYSTEM or the
// Administrators: the public root when `dir` lies in it, else `dir` itself.
std::string owned_top(Sys& sys, const std::string& dir);

// `dir` and `name` joined with the system's separator.
std::string join(Sys& sys, const std::string& dir, const std::string& name);

// Appends "<local time> <text>\n"; never throws. A log that is a link is left
// alone, so an elevated writer cannot be pointed at another file.
void append(const std::string& log, const std::string& text) noexcept;

// The log's last `n` characters (at most twice `n` bytes read), trimmed; "" when it
// cannot be read.
std::string tail(const std::string& log, std::size_t n);

// A name the parent gives the child: "repair-" and 12 lower-case hex digits, ".json".
bool is_result_name(const std::string& name);

// The child's result: a JSON object, a leading byte-order mark allowed; anything
// else is no result. Only about its first MiB is read. The file is removed.
std::optional<Json> read_result(const std::string& file);

// The value between double quotes, its own double quotes removed.
std::string q(const std::string& value);

}  // namespace mw::repairfiles
