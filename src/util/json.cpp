/*
 * Wraps nlohmann ordered_json for parsing with a nesting cap, lenient file reads, owner-only
 * writes through write_private_file, and conversions to text or truth values. Every writer
 * serialises through dump_with, so save_json_if_changed compares the file against exactly the
 * bytes save_json would write.
 */
#include "util/json.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "util/fileio.h"

namespace mw {

namespace {

constexpr int kMaxDepth = 256;

std::string dump_with(const Json& v, int indent) {
  // Non-ASCII stays unescaped, and invalid UTF-8 in strings becomes U+FFFD instead of throwing.
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One-line form: compact output re-spaced outside strings so that separators read
// ", " and ": ". Walking the compact text is simpler than a custom serializer and
// strings are skipped byte-exactly.
std::string respace(const std::string& compact) {
  // Example: {"a":[1,2]} becomes {"a": [1, 2]}; the escape flag keeps a string such as "x\":y"
  // unchanged.
  std::string out;
  out.reserve(compact.size() + compact.size() / 8);
  bool in_str = false, esc = false;
  for (char c : compact) {
    out.push_back(c);
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == ',' || c == ':') {
      out.push_back(' ');
    }
  }
  return out;
}

}  // namespace

Json parse_json(std::string_view text) {
  int depth = 0;
  bool too_deep = false;
  // `d` is the depth of the event; once a container opens at depth 256 or more, this and every
  // later event return false, and the flag makes the call throw after parsing.
  auto cb = [&](int d, nlohmann::json::parse_event_t ev, Json&) {
    if (ev == nlohmann::json::parse_event_t::object_start ||
        ev == nlohmann::json::parse_event_t::array_start) {
      if (d >= kMaxDepth) too_deep = true;
    }
    depth = d;
    return !too_deep;
  };
  // Syntax errors throw here, before the depth check.
  Json v = Json::parse(text.begin(), text.end(), cb);
  if (too_deep) throw std::invalid_argument("JSON nested too deeply");
  return v;
}

Json load_json(const std::filesystem::path& file, const Json& def) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return def;
    std::ostringstream ss;
    ss << in.rdbuf();
    Json v = parse_json(ss.str());
    // A top-level array or scalar counts as unusable and gives `def`.
    if (!v.is_object()) return def;
    return v;
  } catch (...) {
    return def;
  }
}

void save_json(const std::filesystem::path& file, const Json& obj, bool durable) {
  write_private_file(file, dump_with(obj, 2), durable);
}

bool save_json_if_changed(const std::filesystem::path& file, const Json& obj, bool durable) {
  std::string text = dump_with(obj, 2);
  {
    // Closed before the replace: Windows refuses to replace a file that is still open.
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      // Equal bytes skip the write; a file that differs only in whitespace or key order is
      // rewritten.
      if (in && ss.str() == text) return false;
    }
  }
  write_private_file(file, text, durable);
  return true;
}

std::string dump_line(const Json& v) { return respace(dump_with(v, -1)); }

std::string dump(const Json& v) { return dump_with(v, -1); }

std::string dump_pretty(const Json& v) { return dump_with(v, 2); }

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Integers are tested before other numbers so that they are compared without conversion to
  // double.
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Unsigned values print through uint64_t so numbers above the int64_t range keep their digits.
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                                          : std::to_string(v.get<std::int64_t>());
  // Floating-point numbers take their JSON form, e.g. 1.5 gives "1.5"; arrays and objects are
  // compact.
  return dump(v);
}

}  // namespace mw
