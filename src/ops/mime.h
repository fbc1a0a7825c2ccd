// MIME types by file name, shared by every upload and by the WebDAV server, so a file
// is labelled the same wherever it goes.
#pragma once
#include <string>
#include <string_view>

namespace mw::ops {

inline constexpr const char* kOctetStream = "application/octet-stream";

// The MIME type of the file name's extension (case-insensitive), or
// "application/octet-stream" when the table has none for it.
std::string _mime(std::string_view path);

}  // namespace mw::ops
