// JSON values on the wire and in files, and the agent's JSON file rules:
// reads never fail (the caller's default comes back), writes go through a
// temporary file and an atomic rename.
#pragma once
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace mw {

using Json = nlohmann::ordered_json;

// The file's top-level object, or `def` when the file is missing, unreadable,
// not JSON, or not an object.
Json load_json(const std::filesystem::path& file, const Json& def = Json::object());

// Writes `obj` indented by 2, non-ASCII unescaped, through write_private_file: every
// JSON file of the agent holds settings or secrets, so each is owner-only from its
// first byte and flushed before the rename. Throws std::runtime_error on a write or
// rename failure; the target then keeps its old content. `durable` false skips the
// flush, for files a crash makes worthless anyway (see write_private_file).
void save_json(const std::filesystem::path& file, const Json& obj, bool durable = true);

// save_json, skipped when the file already holds exactly those bytes: a start that
// changes nothing in a setting writes and flushes nothing. False when it was skipped.
bool save_json_if_changed(const std::filesystem::path& file, const Json& obj, bool durable = true);

// One line of JSON with ", " and ": " separators and non-ASCII unescaped
// (the start line, manifest lines). No trailing line feed.
std::string dump_line(const Json& v);

// Compact JSON, non-ASCII unescaped, invalid UTF-8 replaced (bodies on the wire).
std::string dump(const Json& v);

// Pretty JSON as save_json writes it.
std::string dump_pretty(const Json& v);

// The text form of a value: a string as it is, integers in decimal, other numbers
// in JSON form, true/false, null as "", arrays and objects as compact JSON.
std::string text_of(const Json& v);

// Truth value: null, false, 0, "", [] and {} are false; everything else is true
// (so the text "false" is true).
bool truthy(const Json& v);

// Parses UTF-8 JSON; throws nlohmann::json::exception on bad input. Limits nesting
// depth so hostile input cannot exhaust the stack.
Json parse_json(std::string_view text);

}  // namespace mw
