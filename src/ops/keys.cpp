// Object names, share links and the small helpers every offload operation shares.
#include "ops/ops.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/home.h"
#include "util/text.h"
#include "ops/disk.h"

namespace mw::ops {

namespace {
// "//a/b//" becomes "a/b"; an all-slash or empty text becomes "".
std::string strip_slashes(std::string s) {
  std::size_t a = s.find_first_not_of('/');
  if (a == std::string::npos) return "";
  std::size_t b = s.find_last_not_of('/');
  return s.substr(a, b - a + 1);
}
}  // namespace

std::string key(const std::string& path, const std::string& prefix, Sys& sys, std::int64_t t) {
  std::string base = safe_name(disk::base_name(native(path, sys), sys.flavor()));
  // Twenty hex characters of the path key's SHA-1 set apart objects from different folders that
  // share a base name.
  std::string h = hex(sha1(pkey(path, sys))).substr(0, 20);
  // t of 0 means the current time; the default prefix groups objects by year and month.
  std::string pre = prefix.empty() ? "_marrowick/objects/" + local_time(t ? t : now(), "%Y%m") : prefix;
  return strip_slashes(pre) + "/" + h + "-" + base;
}

std::pair<std::string, std::int64_t> link(const S3& s3, const std::string& key) {
  std::string url = s3.presign(key, LINK_TTL);
  // The expiry is counted from after signing, with the same TTL.
  return {url, now() + LINK_TTL};
}

std::string _err(const std::exception& e) { return u8cut(e.what(), 300); }

std::string _like(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    // The backslash is doubled first so an added escape is never confused with one already in the
    // text: "50%_a\b" becomes "50\%\_a\\b".
    if (c == '\\') out += "\\\\";
    else if (c == '%' || c == '_') {
      out += '\\';
      out += c;
    } else out += c;
  }
  return out;
}

std::vector<std::string> option_paths(const Json& opts) {
  std::vector<std::string> out;
  auto keep = [&out](std::string s) {
    // The system would read such a path only up to the NUL: another file than the one
    // named.
    if (s.find('\0') != std::string::npos) throw AgentError("路径无效");
    out.push_back(std::move(s));
  };
  // A non-object, or one without "paths", yields an empty list rather than an error.
  if (!opts.is_object()) return out;
  auto it = opts.find("paths");
  if (it == opts.end()) return out;
  // A single string is accepted as one path; an empty one adds nothing.
  if (it->is_string()) {
    if (!it->get<std::string>().empty()) keep(it->get<std::string>());
    return out;
  }
  if (!it->is_array()) return out;
  for (const Json& p : *it) {
    if (p.is_null()) continue;
    std::string s = text_of(p);
    // Blank entries are skipped, but a kept entry is stored untrimmed.
    if (!trim(s).empty()) keep(s);
  }
  return out;
}

}  // namespace mw::ops
