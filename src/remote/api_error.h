// The error of every failed call to the service: the HTTP status (0 when no answer
// came), the message shown to the user, and the parsed reply or extra facts.
#pragma once
#include <stdexcept>
#include <string>

#include "util/json.h"

namespace mw::remote {

class ApiError : public std::runtime_error {
 public:
  ApiError(int code, const std::string& msg, Json data = Json::object())
      : std::runtime_error(msg), code(code), msg(msg), data(std::move(data)) {}

  int code;
  std::string msg;
  Json data;  // always an object
};

}  // namespace mw::remote
