// The extensions the scanner records, and the one-time merge of the office
// extensions into configurations saved before office documents were scanned.
#pragma once
#include <string>
#include <vector>

#include "util/json.h"

namespace mw {

// Default scanned extensions, in display order (32 entries).
extern const std::vector<std::string> DEFAULT_EXT;

// Appends the office extensions missing from cfg["exts"] (when it is a list) and
// sets exts_office_merged; does nothing once that flag is true. Changes `cfg` only.
void office_merge(Json& cfg);

}  // namespace mw
