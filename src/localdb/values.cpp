/*
 * Turns loosely typed JSON values into the forms the index stores. truthy decides presence for
 * set_member, which builds on the plain lookup in member. whole maps any scalar to a 64-bit
 * integer or throws, and like_literal prepares text for a LIKE pattern. None of the functions
 * keeps state.
 */
#include "localdb/values.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "util/text.h"

namespace mw::localdb {

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    default:
      // Arrays, objects and binary values end up here and count as true when they hold anything.
      return !v.empty();
  }
}

const Json* member(const Json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

const Json* set_member(const Json& m, const char* key) {
  const Json* v = member(m, key);
  return v && truthy(*v) ? v : nullptr;
}

std::int64_t whole(const Json& v, const char* field) {
  // Declared to return int64 so it fits in return statements and the conditional below, although
  // it always throws.
  auto bad = [&]() -> std::int64_t {
    throw std::invalid_argument(std::string(field) + " is not a whole number");
  };
  switch (v.type()) {
    case Json::value_t::null:
      return 0;
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return bad();
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = std::trunc(v.get<double>());
      // The ±9.2e18 bound stays under 2^63 (about 9.223e18), so the cast cannot overflow. For
      // example, 3.9 gives 3 and -3.9 gives -3.
      if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return bad();
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty()) return 0;
      auto n = parse_int(s);
      return n ? *n : bad();
    }
    default:
      return bad();
  }
}

std::string like_literal(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace mw::localdb
