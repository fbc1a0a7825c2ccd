// What the frame reads from a request before any endpoint runs: the query
// string and the JSON body. Private to the local API unit (its tests and fuzz
// targets include it).
#pragma once
#include <map>
#include <string>
#include <string_view>

#include "util/json.h"

namespace mw {
namespace net {
class ServerRequest;
}
namespace local {

// The percent-decoded pairs of a query string ('+' is a blank); the last value
// of a repeated key counts.
std::map<std::string, std::string> parse_query(std::string_view qs);

// The body as a JSON object: {} for a missing or blank one. Throws AgentError
// for a bad Content-Length, a body over MAXBODY, bytes that are not UTF-8 JSON
// or JSON that is not an object, and what read_body throws when the body ends
// early.
Json read_body(net::ServerRequest &req);

}  // namespace local
}  // namespace mw
