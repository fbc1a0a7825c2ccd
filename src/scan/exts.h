// The extensions the scanner records, and the one-time merge of the office
// extensions into configurations saved before office documents were scanned.
#pragma once
#include <string>
#include <unordered_set>
#include <vector>

#include "util/json.h"

namespace mw {

// Default scanned extensions, in display order (32 entries).
extern const std::vector<std::string> DEFAULT_EXT;

// Appends the office extensions missing from cfg["exts"] (when it is a list) and
// sets exts_office_merged; does nothing once that flag is true. Changes `cfg` only.
void office_merge(Json& cfg);

// The extensions a scan records: the request's `exts` when a non-empty list, else the
// configured `exts` when a non-empty list, else DEFAULT_EXT; each lower-cased, trimmed,
// given a leading dot, kept when 2 to 16 characters long with exactly one dot. The
// archive extensions are always in.
std::unordered_set<std::string> choose_exts(const Json& opt_exts, const Json& cfg);

}  // namespace mw
