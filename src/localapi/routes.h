// The dispatch table of the local API: one row per endpoint, matched in order.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/json.h"

namespace mw {
class Agent;
namespace local {

// One request as an endpoint sees it.
struct Request {
  std::string method;
  std::string path;                          // percent-decoded
  std::map<std::string, std::string> query;  // last value of a repeated key wins
  Json body = Json::object();                // {} for GET
  std::string id;                            // the {id} segment, decoded

  // The query value, or `def` when absent or empty.
  std::string q(const std::string& key, const std::string& def = "") const;
};

struct Reply {
  int status = 200;
  Json body = Json::object();
};

// Matches the request against the table and runs the endpoint. Throws AgentError
// "接口不存在：<path>" when no row matches. `raw_path` is the undecoded path, whose
// segments give {id}.
Reply route(Agent& agent, Request& req, const std::string& raw_path);

}  // namespace local
}  // namespace mw
