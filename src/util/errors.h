// The plain operation error: a user-facing message and nothing else.
// The local API answers it with 400 and the message; a job turns it into state "failed".
#pragma once
#include <stdexcept>
#include <string>

namespace mw {

class AgentError : public std::runtime_error {
 public:
  explicit AgentError(const std::string& msg) : std::runtime_error(msg) {}
};

}  // namespace mw
