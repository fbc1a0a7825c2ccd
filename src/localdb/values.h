// Private helpers that read loosely typed input maps (scan entries, provider and
// stitch maps) the way the index stores them.
#pragma once
#include <cstdint>
#include <string>

#include "util/json.h"

namespace mw::localdb {

// Truthiness of a JSON value: null, false, 0, "" and empty containers are false.
bool truthy(const Json& v);

// The member `key` of `m` when it is present and truthy, else nullptr.
const Json* set_member(const Json& m, const char* key);

// The member `key` of `m` when it is present at all (null included), else nullptr.
const Json* member(const Json& m, const char* key);

// A whole number as the index stores it: null, false and "" give 0, numbers are
// cut towards zero, text must hold an integer. Anything else throws
// std::invalid_argument naming `field`.
std::int64_t whole(const Json& v, const char* field);

// Escapes a text for LIKE ... ESCAPE '\': backslashes doubled, then "%" and "_"
// each preceded by a backslash.
std::string like_literal(const std::string& s);

}  // namespace mw::localdb
