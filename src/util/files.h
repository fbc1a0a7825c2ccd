// File naming and classification helpers: canonical paths and index keys,
// extensions and kinds, sizes, child processes, drives, passwords, Downloads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/sys.h"

namespace mw {

extern const std::vector<std::string> ARCHIVE_EXT;
extern const std::vector<std::string> OFFICE_VIEW;
extern const std::vector<std::string> OFFICE_LOCAL;
extern const std::vector<std::string> OFFICE_EXT;

// Absolute, normalised path: "~" expanded, made absolute against the working
// directory, separators collapsed, "." and ".." resolved textually, no trailing
// separator except at a root; backslashes on Windows. Links are not resolved.
std::string native(std::string_view p, Sys& sys = sys_default());
// native(), lower-cased on Windows.
std::string pkey(std::string_view p, Sys& sys = sys_default());

// Extension of the last component from its last dot, lower-cased ("" for ".bashrc");
// components end at the separators of the flavour of `sys`.
std::string ext(std::string_view p, Sys& sys = sys_default());
// "pdf", "audio", "video", "image", "doc", "archive" or "other".
std::string kind(std::string_view ext);
// "1023 B", "1.0 KB", "1.5 MB"...; nullopt counts as 0.
std::string fmt_size(std::optional<double> n);

// Opens the file with the default application; AgentError when nothing can open it.
void openpath(const std::string& path, Sys& sys = sys_default());

struct PopenResult {
  int status = 0;
  std::string out;  // decoded with decode_output
  std::string err;
};
// Runs a child without a shell (see Sys::run); outputs decoded as text.
PopenResult popen(const std::vector<std::string>& argv, bool wait = true, double timeout = 60,
                  Sys& sys = sys_default());
// Child output as text: strict UTF-8, then strict GBK, else UTF-8 with U+FFFD.
std::string decode_output(std::string_view raw);

// Windows: "X:\" roots of removable and fixed drives; elsewhere the home folder.
std::vector<std::string> drives(Sys& sys = sys_default());
// Windows: first free letter from Z: down to G:, "" when none; elsewhere "".
std::string free_drive(Sys& sys = sys_default());

// `length` characters from the 57-character reduced alphabet, securely random.
std::string password(std::size_t length = 18);

// The user's Downloads folder (need not exist).
std::string downloads(Sys& sys = sys_default());

// Text safe as a file name: separators and reserved characters removed, blanks then
// dots stripped at both ends, "file" when empty, cut to `limit` characters.
std::string safe_name(std::string_view s, std::size_t limit = 100);

// True when the text starts with "http://" or "https://" (lower case only).
bool is_http(std::string_view s);

}  // namespace mw
