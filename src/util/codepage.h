// Legacy Chinese and system code pages, for child output that is not UTF-8.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace mw {

// `raw` decoded strictly as GBK, then (on Windows) strictly in the system's ANSI code
// page, as UTF-8; nullopt when none of them reads it.
std::optional<std::string> decode_codepages(std::string_view raw);

}  // namespace mw
