// Which folders a scan walks and which paths it must leave alone: the configured
// roots, the label of a root, the folding of nested roots, and the skipped paths.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "sys/sys.h"
#include "util/json.h"

namespace mw {

// A scan root: a native folder path and the text the UI shows for it.
struct Root {
  std::string path;
  std::string label;

  Json to_json() const { return Json{{"path", path}, {"label", label}}; }
  bool operator==(const Root&) const = default;
};

// Tells whether a native path names an existing folder (links followed). Tests of
// the Windows rules on Linux pass their own.
using IsDir = std::function<bool(const std::string&)>;
IsDir disk_is_dir();

// Label of a root given without one: on Windows a drive root ("C:\", "c:") becomes
// "C 盘"; any other path its last component, or the whole path when that is empty.
std::string root_label(const std::string& native_path, Sys& sys);

// The configured roots of `cfg` (its "roots": texts or {path, label} objects), in
// order: native paths, exact duplicates and missing folders passed over, an empty
// label replaced by the last component (or the path itself at a drive root).
std::vector<Root> roots_from_cfg(const Json& cfg, Sys& sys, const IsDir& is_dir = disk_is_dir());

// Keeps the shortest of nested roots: candidates are taken shortest path first
// (ties keep their order); one that is not an existing folder, or whose path key
// equals or lies below a root already taken, is dropped. A root without a label
// gets root_label().
std::vector<Root> fold_roots(std::vector<Root> candidates, Sys& sys,
                             const IsDir& is_dir = disk_is_dir());

// The roots a scan uses: the request's `roots` when it is a non-empty list; else for
// a full scan the local drives (Windows) or the home folder labelled "我的文件";
// else the configured roots of `cfg`. Always folded.
std::vector<Root> choose_roots(const Json& cfg, bool full, const Json& opt_roots, Sys& sys,
                               const IsDir& is_dir = disk_is_dir());

// The configured skipped paths ("skip_paths": texts or objects with "path"), by path key.
class SkipPaths {
 public:
  SkipPaths(const Json& cfg, Sys& sys);

  bool empty() const { return keys_.empty(); }
  // True when `native_path` is a skipped path or lies below one.
  bool blocked(const std::string& native_path) const;

 private:
  Flavor flavor_;
  char sep_;
  std::vector<std::string> keys_;
};

// The path key of a path that is already in native form (no re-normalising).
std::string key_of_native(const std::string& native_path, Flavor f);

}  // namespace mw
