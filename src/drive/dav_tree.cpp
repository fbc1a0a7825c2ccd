// From a request path to a resource: the segments, the two roots, the lookup in
// the cloud drive table or the index, and back to an href.
#include <set>

#include "drive/dav.h"
#include "localdb/db.h"
#include "net/http_client.h"
#include "ops/disk.h"
#include "util/files.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace mw::dav {

namespace {

// Cuts every leading and trailing slash but keeps inner runs: "//a//b/" gives "a//b", and an empty
// or all-slash string gives "".
std::string strip_slashes(const std::string& s) {
  std::size_t a = s.find_first_not_of('/');
  if (a == std::string::npos) return "";
  std::size_t b = s.find_last_not_of('/');
  return s.substr(a, b - a + 1);
}

// A missing key gives "", and any other value goes through text_of.
std::string text_field(const Json& o, const char* k) {
  auto it = o.find(k);
  return it == o.end() ? "" : text_of(*it);
}

// Whether `p` is `dir` or lies below it, by path key on Windows.
bool inside(const std::string& p, const std::string& dir, Sys& sys) {
  // On Windows both sides are compared in their pkey form with backslash separators; elsewhere
  // they are compared byte for byte with "/".
  bool win = sys.flavor() == Flavor::Windows;
  std::string a = win ? pkey(p, sys) : p;
  std::string b = win ? pkey(dir, sys) : dir;
  if (a == b) return true;
  char sep = win ? '\\' : '/';
  while (!b.empty() && b.back() == sep) b.pop_back();
  // A bare prefix test would put "/srv/data2" inside "/srv/data", so the character right after the
  // prefix must be a separator. Trailing separators are cut from dir first, so "/srv/" still
  // contains "/srv/x".
  return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == sep;
}

}  // namespace

// Only enabled providers with a key and a non-blank endpoint and bucket become roots, in the order
// provs() lists them.
std::vector<CloudRoot> cloud_roots(DB& db) {
  std::vector<CloudRoot> out;
  std::set<std::string> taken;  // lower-cased names
  for (const Provider& p : db.provs()) {
    if (!p.enabled || !p.has_key() || trim(p.endpoint).empty() || trim(p.bucket).empty()) continue;
    CloudRoot r;
    r.label = !p.label.empty() ? p.label : !p.code.empty() ? p.code : "云存储";
    std::string base = safe_name(r.label + "-" + p.bucket, 80);
    r.name = base;
    // Names are kept unique ignoring case: a second root whose base matches an earlier name
    // lower-cased gets "-2", a third "-3", and so on.
    for (int i = 2; taken.count(lower(r.name)); ++i) r.name = fmt("%s-%d", base.c_str(), i);
    taken.insert(lower(r.name));
    r.provider_id = p.id;
    r.bucket = p.bucket;
    r.mtime = p.updated_at;
    out.push_back(std::move(r));
  }
  return out;
}

// Entries come from "roots" and then "last_roots". Each may be a plain path string or an object
// with "path" and "label"; any other entry is skipped.
std::vector<IndexRoot> index_roots(const Json& cfg, Sys& sys) {
  std::vector<Json> entries;
  for (const char* k : {"roots", "last_roots"}) {
    auto it = cfg.find(k);
    if (it != cfg.end() && it->is_array())
      for (const Json& e : *it) entries.push_back(e);
  }
  bool win = sys.flavor() == Flavor::Windows;
  std::vector<IndexRoot> out;
  std::set<std::string> dirs, names;
  for (const Json& e : entries) {
    std::string raw, label;
    if (e.is_string()) {
      raw = e.get<std::string>();
    } else if (e.is_object()) {
      raw = text_field(e, "path");
      label = text_field(e, "label");
    } else {
      continue;
    }
    if (raw.empty()) continue;
    std::string dir = native(raw, sys);
    // A dir that is not an existing directory is skipped, and so is a dir already taken. The first
    // occurrence wins, so an entry from "roots" beats the same dir in "last_roots".
    if (!ops::disk::stat(dir).dir || !dirs.insert(dir).second) continue;
    std::string base;
    // A bare Windows drive such as "d:\" is named by its upper-cased letter: "D盘".
    if (win && u8len(dir) <= 3 && dir.size() >= 2 && dir[1] == ':') {
      base = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(dir[0])))) +
             "盘";
    } else {
      std::string last = ops::disk::base_name(dir, sys.flavor());
      // The label wins, then the last path component, then the first character of the dir.
      std::string src = !label.empty() ? label : !last.empty() ? last : u8cut(dir, 1);
      base = safe_name(src, 40);
    }
    std::string name = base;
    // Unlike cloud roots, clashes here are exact-case, and they become "name (2)", "name (3)".
    for (int i = 2; names.count(name); ++i) name = fmt("%s (%d)", base.c_str(), i);
    names.insert(name);
    out.push_back({name, dir});
  }
  // Only when no entry gave a usable root is the home directory offered, as "我的文件"; without one
  // the list stays empty.
  if (out.empty()) {
    std::string h = sys.home_dir();
    if (!h.empty() && ops::disk::stat(h).dir) out.push_back({"我的文件", h});
  }
  return out;
}

std::optional<std::vector<std::string>> Dav::parts(const std::string& target) const {
  std::string p = request_path(target);
  // A path outside DAV gives nullopt; the DAV root itself gives an empty vector.
  if (p.rfind(DAV, 0) != 0) return std::nullopt;
  std::string rest = strip_slashes(p.substr(4));
  // When a token is set, a first segment that tokmatch accepts is dropped, so "<DAV>/<token>/a"
  // and "<DAV>/a" give the same segments.
  if (!token_.empty() && !rest.empty() && tokmatch(rest.substr(0, rest.find('/')), token_)) {
    std::size_t slash = rest.find('/');
    rest = slash == std::string::npos ? "" : strip_slashes(rest.substr(slash));
  }
  std::vector<std::string> segs;
  if (rest.empty()) return segs;
  segs = split(rest, '/');
  // Empty segments (from "a//b"), ".", "..", backslashes and NULs make the whole path invalid, so
  // no segment can step out of its root once joined into a local path.
  for (const std::string& s : segs)
    if (s.empty() || s == "." || s == ".." || s.find('\\') != std::string::npos ||
        s.find('\0') != std::string::npos)
      return std::nullopt;
  return segs;
}

// A Node whose kind stays unset means not found; callers get one back for an unknown root, an
// unknown entry or a path that escapes its root.
Node Dav::at(const std::vector<std::string>& segs, bool cloud) const {
  Node n;
  if (segs.empty()) {
    n.kind = "root";
    n.is_dir = true;
    return n;
  }
  if (cloud) {
    for (const CloudRoot& r : cloud_roots(host_.db())) {
      if (r.name != segs[0]) continue;
      n.provider_id = r.provider_id;
      if (segs.size() == 1) {
        n.kind = "dir";
        n.is_dir = true;
        n.name = r.name;
        n.mtime = r.mtime ? r.mtime : now();
        return n;
      }
      // The segments after the root name, joined with "/", are the drive table's display key:
      // ["S3-photos","a","b.txt"] looks up "a/b.txt".
      std::string display = segs[1];
      for (std::size_t i = 2; i < segs.size(); ++i) display += "/" + segs[i];
      std::optional<DriveRow> row = host_.db().cd_get(r.provider_id, display);
      // An unknown display keeps only provider_id set, which is still a not-found Node.
      if (!row) return n;
      n.kind = row->is_dir ? "dir" : "file";
      n.path = row->path;
      n.name = segs.back();
      n.is_dir = row->is_dir;
      n.object_key = row->object_key;
      n.size = row->size;
      n.mtime = row->mtime;
      n.pending = row->pending;
      return n;
    }
    return n;
  }
  Sys& sys = *host_.sys;
  for (const IndexRoot& r : index_roots(host_.cfg(), sys)) {
    if (r.name != segs[0]) continue;
    std::string sep = sys.flavor() == Flavor::Windows ? "\\" : "/";
    std::string joined = r.dir;
    for (std::size_t i = 1; i < segs.size(); ++i) joined += sep + segs[i];
    std::string local = native(joined, sys);
    // The joined path is checked again after native(), and anything that lands outside the root is
    // treated as not found.
    if (!inside(local, r.dir, sys)) return n;
    if (segs.size() == 1) {
      ops::disk::Stat st = ops::disk::stat(r.dir);
      n.kind = "dir";
      n.is_dir = true;
      n.path = r.dir;
      n.name = r.name;
      n.mtime = st.dir ? st.mtime : 0;
      return n;
    }
    // A row in the index wins. Otherwise a directory on disk is still served, but a plain file
    // missing from the index stays not found.
    if (std::optional<FileRow> row = host_.db().file(local)) {
      n.kind = row->is_dir ? "dir" : "file";
      n.path = row->path;
      n.name = row->name;
      n.is_dir = row->is_dir;
      n.size = row->size;
      n.mtime = row->mtime;
      n.object_key = row->object_key;
      n.provider_id = row->provider_id;
      return n;
    }
    ops::disk::Stat st = ops::disk::stat(local);
    if (st.dir) {
      n.kind = "dir";
      n.is_dir = true;
      n.path = local;
      n.name = segs.back();
      n.mtime = st.mtime;
    }
    return n;
  }
  return n;
}

std::string Dav::href(const Call& c, const std::vector<std::string>& segs, bool folder) const {
  std::string h = DAV;
  // Appended piece by piece: GCC 12 takes `h += "/" + x` for an overlapping copy (-Wrestrict).
  if (!token_.empty() && c.tokpath) h.append("/").append(token_);
  // An empty list is the DAV root and always ends in "/".
  if (segs.empty()) return h + "/";
  for (const std::string& s : segs) h.append("/").append(net::url_encode(s));
  if (folder && h.back() != '/') h += "/";
  return h;
}

void Dav::seed() {
  std::int64_t t = now();
  // The time is stored before the seed runs, so a failing seed is not retried until kSeedInterval
  // has passed. seeded_ is shared by every Dav a Drive creates, so the throttle also holds across
  // restarts.
  if (t - seeded_->load() < kSeedInterval) return;
  seeded_->store(t);
  try {
    std::vector<std::string> ids;
    for (const CloudRoot& r : cloud_roots(host_.db())) ids.push_back(r.provider_id);
    host_.db().cd_seed(ids);
  } catch (const std::exception& e) {
    log(std::string("clouddrive seed: ") + e.what());
  }
}

}  // namespace mw::dav
