/*
 * Builds the root list and the skip check from configuration, request options and the platform
 * flavour. Candidate roots come from the request, the full-scan defaults or the configured
 * "roots", and choose_roots always passes them through fold_roots. That step sorts them shortest
 * first and compares path keys, which are lower-cased on Windows, so nested or repeated roots
 * collapse into the outermost one. SkipPaths keeps the keys of the configured skipped paths, and
 * blocked() checks a path against each of them.
 */
#include "scan/roots.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "util/files.h"
#include "util/fspath.h"
#include "util/text.h"

namespace mw {

namespace {

char sep_of(Flavor f) { return f == Flavor::Windows ? '\\' : '/'; }

std::string last_component(const std::string& p, Flavor f) {
  // Windows accepts both separators. For example "C:\data\photos" gives "photos", while "C:\"
  // gives "", so callers fall back to the whole path.
  std::size_t cut = f == Flavor::Windows ? p.find_last_of("\\/") : p.find_last_of('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// A root's path or label out of a configuration entry (a text or an object).
struct Item {
  bool ok = false;
  std::string path, label;
};

// An object with no "path" still counts as ok, with an empty path that callers pass over. Any
// other JSON type is not ok.
Item read_item(const Json& e) {
  Item it;
  if (e.is_string()) {
    it.ok = true;
    it.path = e.get<std::string>();
  } else if (e.is_object()) {
    it.ok = true;
    auto p = e.find("path");
    if (p != e.end()) it.path = text_of(*p);
    auto l = e.find("label");
    if (l != e.end()) it.label = text_of(*l);
  }
  return it;
}

// Without this, a drive key such as "c:\" would be tested as the prefix "c:\\" and would match no
// child.
std::string strip_seps(std::string k) {
  while (!k.empty() && (k.back() == '/' || k.back() == '\\')) k.pop_back();
  return k;
}

}  // namespace

IsDir disk_is_dir() {
  return [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::is_directory(fs_path(p), ec);
  };
}

std::string key_of_native(const std::string& native_path, Flavor f) {
  return f == Flavor::Windows ? lower(native_path) : native_path;
}

std::string root_label(const std::string& p, Sys& sys) {
  // Matches "c:" and "c:\" (size 2 or 3); the letter is upper-cased, so both give "C 盘".
  if (sys.flavor() == Flavor::Windows && p.size() >= 2 && p.size() <= 3 && p[1] == ':') {
    char c = p[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return std::string(1, c) + " 盘";
  }
  std::string last = last_component(p, sys.flavor());
  return last.empty() ? p : last;
}

std::vector<Root> roots_from_cfg(const Json& cfg, Sys& sys, const IsDir& is_dir) {
  std::vector<Root> out;
  if (!cfg.is_object()) return out;
  auto it = cfg.find("roots");
  if (it == cfg.end() || !it->is_array()) return out;
  std::set<std::string> seen;
  for (const Json& e : *it) {
    Item item = read_item(e);
    if (!item.ok || item.path.empty()) continue;
    std::string p = native(item.path, sys);
    // Duplicates are compared by exact native path, so on Windows "C:\A" and "c:\a" both pass
    // here; fold_roots later drops the second because their keys are equal.
    if (seen.count(p) || !is_dir(p)) continue;
    seen.insert(p);
    std::string label = item.label;
    if (label.empty()) label = last_component(p, sys.flavor());
    if (label.empty()) label = p;
    out.push_back(Root{p, label});
  }
  return out;
}

std::vector<Root> fold_roots(std::vector<Root> candidates, Sys& sys, const IsDir& is_dir) {
  // Shortest first guarantees that a parent is taken before any root below it. Example: "/data/a"
  // and "/data" become "/data" then "/data/a", and the second is dropped.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Root& a, const Root& b) {
    return u8len(a.path) < u8len(b.path);
  });
  Flavor f = sys.flavor();
  std::string sep(1, sep_of(f));
  std::vector<Root> taken;
  std::vector<std::string> keys;  // path keys of `taken`, without trailing separators
  for (Root& r : candidates) {
    if (!is_dir(r.path)) continue;
    std::string k = key_of_native(r.path, f);
    bool inside = false;
    for (std::size_t i = 0; i < taken.size() && !inside; ++i) {
      // Appending one separator keeps "/data2" from counting as below "/data". The equality test
      // uses the unstripped key, and the prefix test catches "c:\x\" against a taken "c:\x".
      inside = k == key_of_native(taken[i].path, f) || k.rfind(keys[i] + sep, 0) == 0;
    }
    if (inside) continue;
    if (r.label.empty()) r.label = root_label(r.path, sys);
    keys.push_back(strip_seps(k));
    taken.push_back(std::move(r));
  }
  return taken;
}

std::vector<Root> choose_roots(const Json& cfg, bool full, const Json& opt_roots, Sys& sys,
                               const IsDir& is_dir) {
  std::vector<Root> cands;
  // Request roots are not checked here; fold_roots drops the ones that are not folders.
  if (opt_roots.is_array() && !opt_roots.empty()) {
    for (const Json& e : opt_roots) {
      std::string t = text_of(e);
      if (t.empty()) continue;
      std::string p = native(t, sys);
      cands.push_back(Root{p, root_label(p, sys)});
    }
  } else if (full) {
    if (sys.flavor() == Flavor::Windows) {
      for (const std::string& d : drives(sys)) cands.push_back(Root{d, root_label(d, sys)});
    } else {
      std::string h = native(sys.home_dir(), sys);
      if (is_dir(h)) cands.push_back(Root{h, "我的文件"});
    }
  } else {
    cands = roots_from_cfg(cfg, sys, is_dir);
  }
  return fold_roots(std::move(cands), sys, is_dir);
}

// Configured paths go through pkey, while blocked() keys an already-native path with
// key_of_native.
SkipPaths::SkipPaths(const Json& cfg, Sys& sys) : flavor_(sys.flavor()), sep_(sep_of(sys.flavor())) {
  if (!cfg.is_object()) return;
  auto it = cfg.find("skip_paths");
  if (it == cfg.end() || !it->is_array()) return;
  for (const Json& e : *it) {
    Item item = read_item(e);
    if (!item.ok || item.path.empty()) continue;
    keys_.push_back(pkey(item.path, sys));
  }
}

bool SkipPaths::blocked(const std::string& native_path) const {
  if (keys_.empty()) return false;
  std::string k = key_of_native(native_path, flavor_);
  for (const std::string& s : keys_) {
    // Matches only at a component boundary. A skip key "/srv/tmp" blocks "/srv/tmp" and
    // "/srv/tmp/a" but not "/srv/tmpfiles".
    if (k.size() < s.size() || k.compare(0, s.size(), s) != 0) continue;
    if (k.size() == s.size() || k[s.size()] == sep_) return true;
  }
  return false;
}

}  // namespace mw
