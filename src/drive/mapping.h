// Pieces of mapping the drive to a letter that stand on their own: which letter,
// whether a mapping is this server's, the error text of a failed mapping, and the
// masking of credentials. Private to the drive unit.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sys/sys.h"

namespace mw::mapping {

// The first letter A-Z of the trimmed, upper-cased value; "" when there is none.
std::string letter_of(const std::string& value);

// The drive letter of a `net use` listing line: the first lone letter followed by ':'
// and a blank, upper-cased; "" when there is none.
std::string listed_letter(const std::string& line);

// A remote name ("\\127.0.0.1@8080\DavWWWRoot\dav", "http://localhost:8080/dav/",
// a token segment after it) names this server: host 127.0.0.1 or localhost, the
// port, and the share "dav".
bool is_ours(const std::string& remote, int port);

// A `net use` listing line that holds a mapping of this server.
bool line_is_ours(const std::string& line, int port);

// The message for a failed mapping, from the tool's outputs and exit code.
std::string neterr(const std::string& out, const std::string& err, int code);

// Every occurrence of each non-empty secret replaced by "***".
std::string mask(std::string text, const std::vector<std::string>& secrets);

// The text with newlines as blanks, cut to `n` characters.
std::string one_line(const std::string& text, std::size_t n);

// Runs `fn` on a thread of its own and waits at most `seconds`. Returns false when
// it is still running then (it is left to finish by itself); otherwise true, with
// what it threw rethrown.
bool within(double seconds, std::function<void()> fn);

}  // namespace mw::mapping
