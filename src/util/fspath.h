// The one rule for text and paths.
//
// Inside the program every text, paths included, is UTF-8 in a std::string. A path
// becomes a std::filesystem::path only through fs_path() and turns back into text
// only through utf8(); both go through char8_t, so on Windows the path holds the
// right UTF-16 whatever the ANSI code page is, and on POSIX the bytes pass unchanged.
//
// Never build a path from a std::string or char* that may hold more than ASCII, never
// call path.string() (or hand path.c_str() to a narrow call), and never give a UTF-8
// text to fopen, stat, open or another narrow system call: Windows reads those in the
// ANSI code page, so a profile folder named 张伟 or a Chinese file name breaks them.
// Files are opened through util/fileio.h; SQLite takes the UTF-8 name itself. On
// Windows every system call is the wide (W) form.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace mw {

// The path named by a UTF-8 text. On Windows a text that is not valid UTF-8 throws
// std::system_error (it names no file there).
std::filesystem::path fs_path(std::string_view utf8);

// The UTF-8 text of a path. On Windows a name held as broken UTF-16 (a lone
// surrogate) throws std::system_error.
std::string utf8(const std::filesystem::path& p);

}  // namespace mw
