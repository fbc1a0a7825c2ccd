// The endpoints that show the agent's state and configure it: status, configuration,
// folder browser, file listings, logs and jobs.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

#include "agent/agent.h"
#include "localapi/endpoints.h"
#include "scan/exts.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace mw::local {

namespace {

// A query value read as a whole number; `def` when absent or empty. Anything else is
// an unexpected error (500), as for every integer input.
std::int64_t qint(const Request& r, const std::string& key, std::int64_t def) {
  std::string v = r.q(key);
  if (v.empty()) return def;
  auto n = parse_int(v);
  if (!n) throw std::invalid_argument("invalid integer for " + key + ": " + v);
  return *n;
}

// The upper bound is applied first, then the lower: clamp(5, 10, 300) gives 10, clamp(900, 10,
// 300) gives 300.
std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::max(lo, std::min(hi, v)); }

std::string sep_of(Sys& sys) { return sys.flavor() == Flavor::Windows ? "\\" : "/"; }

// The last component of a native path ("" for a root).
std::string last_part(const std::string& p) {
  // Both separators are searched whatever the flavor: "C:\docs\a.txt" gives "a.txt", and a path
  // ending in a separator gives "", as a root does.
  auto pos = p.find_last_of("/\\");
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// The folder part of a native path; a root is its own folder.
std::string folder_of(const std::string& p, Sys& sys) { return native(p + sep_of(sys) + "..", sys); }

bool is_dir(const std::string& p) {
  // The error_code overload turns a missing or unreadable path into false instead of an exception;
  // exists() below works the same way.
  std::error_code ec;
  return fs::is_directory(fs_path(p), ec);
}

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs_path(p), ec);
}

// One configured path entry, as {path, label}, or nullopt when it names no path.
struct Entry {
  std::string path, label;
};
// An object supplies path and label; any other value is read as a bare path with an empty label.
// native() gives every path one form for the duplicate check and the stored value.
std::optional<Entry> read_entry(const Json& e, Sys& sys) {
  std::string p, label;
  if (e.is_object()) {
    p = text_of(e.value("path", Json()));
    label = text_of(e.value("label", Json()));
  } else {
    p = text_of(e);
  }
  if (p.empty()) return std::nullopt;
  return Entry{native(p, sys), label};
}

// The label as stored: file-name-safe, at most 40 characters; the folder's name when
// nothing usable was given.
std::string label_of(const Entry& e) {
  if (!e.label.empty()) {
    std::string cleaned = safe_name(e.label, 40);
    // safe_name answers "file" when nothing is left; a label that says file keeps it.
    if (cleaned != "file" || lower(e.label).find("file") != std::string::npos) return cleaned;
  }
  // With no label, or one that safe_name reduced to "file", the label is the last component, e.g.
  // "Pics" for /home/u/Pics; a root, whose last part is empty, keeps its whole path.
  std::string name = last_part(e.path);
  return name.empty() ? e.path : name;
}

// A configured path list ({path, label} entries): at most `max` entries, each checked by
// `check` (which throws the entry's error), duplicates by path key skipped.
Json cfg_paths(const Json& v, Sys& sys, std::size_t max, const char* invalid,
               const std::function<void(const std::string&)>& check) {
  // A truthy value that is not an array, or that holds more than max entries, rejects the whole
  // list; a value that is not truthy saves an empty list.
  if (truthy(v) && (!v.is_array() || v.size() > max)) throw AgentError(invalid);
  Json out = Json::array();
  if (!truthy(v)) return out;
  std::set<std::string> seen;
  for (const Json& item : v) {
    auto e = read_entry(item, sys);
    if (!e) continue;
    // The check runs before the duplicate test, so every entry, repeated or not, must pass it, and
    // one failing entry throws before anything is saved.
    check(e->path);
    // A path whose pkey matches an earlier one is dropped; the first entry keeps its label.
    if (!seen.insert(pkey(e->path, sys)).second) continue;
    out.push_back(Json{{"path", e->path}, {"label", label_of(*e)}});
  }
  return out;
}

Json cfg_roots(const Json& v, Sys& sys) {
  return cfg_paths(v, sys, 60, "目录列表无效", [](const std::string& p) {
    if (!is_dir(p)) throw AgentError("目录不存在：" + p);
  });
}

Json cfg_skips(const Json& v, Sys& sys) {
  return cfg_paths(v, sys, 120, "免扫路径列表无效", [&sys](const std::string& p) {
    if (!exists(p)) throw AgentError("免扫路径不存在：" + p);
    // folder_of returns the path itself only for a root such as "/" or "C:\", so this refuses a
    // whole disk.
    if (folder_of(p, sys) == p) throw AgentError("不能把磁盘根目录设为免扫，请选择具体目录");
  });
}

Json cfg_exts(const Json& v) {
  if (truthy(v) && !v.is_array()) throw AgentError("扩展名列表无效");
  Json out = Json::array();
  if (truthy(v)) {
    std::size_t n = 0;
    for (const Json& item : v) {
      // Only the first 80 items are read, the ones dropped below included.
      if (n++ >= 80) break;
      std::string e = trim(lower(text_of(item)));
      if (!e.empty() && e[0] != '.') e = "." + e;
      std::size_t len = u8len(e);
      bool blank = e.find_first_of(" \t\r\n\f\v") != std::string::npos;
      // "JPG" becomes ".jpg" and passes; ".tar.gz" has two dots and "." has one character, so both
      // are dropped. The bounds count UTF-8 characters, not bytes.
      if (len >= 2 && len <= 16 && std::count(e.begin(), e.end(), '.') == 1 && !blank) out.push_back(e);
    }
  }
  // A list with no usable extension is replaced by DEFAULT_EXT, so the stored list is never empty.
  if (out.empty()) out = DEFAULT_EXT;
  return out;
}

Json entry_of(const FileRow& row, const std::map<std::string, std::string>& labels, Sys& sys) {
  std::string p = native(row.path, sys);
  auto label = labels.find(row.provider_id);
  // Read from the disk on each call; a row whose folder-or-file kind no longer matches what is on
  // disk reports false.
  bool here = row.is_dir ? is_dir(p) : (exists(p) && !is_dir(p));
  return Json{{"id", ""},
              {"path", p},
              {"parent", row.parent.empty() ? folder_of(p, sys) : row.parent},
              {"name", row.name.empty() ? last_part(p) : row.name},
              {"is_dir", row.is_dir},
              {"size", row.size},
              {"ext", row.ext},
              {"kind", row.kind},
              {"provider_id", row.provider_id},
              {"provider_label", label == labels.end() ? "" : label->second},
              {"has_cloud", !row.object_key.empty()},
              {"archived", row.archived},
              {"exists", here},
              {"mtime", row.mtime},
              {"size_h", fmt_size(static_cast<double>(row.size))}};
}

Json entries(Agent& a, const std::vector<FileRow>& rows) {
  std::map<std::string, std::string> labels;
  // Provider labels are looked up once per call; a row with an unknown provider_id gets an empty
  // provider_label.
  for (const Provider& p : a.db().provs()) labels[p.id] = p.label;
  Json out = Json::array();
  for (const FileRow& r : rows) out.push_back(entry_of(r, labels, a.sys()));
  return out;
}

}  // namespace

Json ep_status(Agent& a, const Request&) { return a.status(); }

Json ep_config_get(Agent& a, const Request&) { return a.pubcfg(); }

Json ep_config_post(Agent& a, const Request& r) {
  Sys& sys = a.sys();
  const Json& b = r.body;
  Json pairs = Json::object();
  // Every validator runs before a.save, so one invalid field throws and nothing from this request
  // is saved; keys absent from the body stay out of pairs.
  if (b.contains("roots")) pairs["roots"] = cfg_roots(b["roots"], sys);
  if (b.contains("skip_paths")) pairs["skip_paths"] = cfg_skips(b["skip_paths"], sys);
  if (b.contains("exts")) pairs["exts"] = cfg_exts(b["exts"]);
  if (b.contains("device_name")) {
    std::string name = u8cut(trim(text_of(b["device_name"])), 60);
    // A blank device name is left out, while a blank quick_link_provider below is stored as empty
    // text.
    if (!name.empty()) pairs["device_name"] = name;
  }
  if (b.contains("drive_auto")) pairs["drive_auto"] = truthy(b["drive_auto"]);
  if (b.contains("quick_link_provider"))
    pairs["quick_link_provider"] = u8cut(trim(text_of(b["quick_link_provider"])), 64);
  for (const char* k : {"quick_notify", "quick_menu", "drive_cloud"})
    if (b.contains(k)) pairs[k] = truthy(b[k]);
  a.save(pairs);
  return a.pubcfg();
}

Json ep_browse(Agent& a, const Request& r) {
  Sys& sys = a.sys();
  std::string home = native(sys.home_dir(), sys);
  std::vector<std::string> drv = sys.flavor() == Flavor::Windows ? drives(sys) : std::vector<std::string>{};
  std::string p = r.q("path");
  if (!p.empty()) p = native(p, sys);
  else p = !drv.empty() ? native(drv.front(), sys) : home;
  std::error_code ec;
  if (fs::is_regular_file(fs_path(p), ec)) p = folder_of(p, sys);
  if (!is_dir(p)) throw AgentError("目录不存在");

  std::vector<std::pair<std::string, Json>> dirs;
  fs::directory_iterator it(fs_path(p), ec);
  if (ec == std::errc::permission_denied) throw AgentError("没有权限访问该目录");
  if (ec) throw AgentError("目录不存在");
  // increment(ec) keeps iteration errors from throwing; a denied folder is reported, and any other
  // error ends the listing with the folders read so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (ec == std::errc::permission_denied) throw AgentError("没有权限访问该目录");
      break;
    }
    std::error_code tec;
    auto st = it->symlink_status(tec);
    // symlink_status does not follow links, so a link to a folder is not listed.
    if (tec || !fs::is_directory(st)) continue;  // links, files, unreadable entries
    std::string name, full;
    try {
      name = utf8(it->path().filename());
      full = utf8(it->path());
    } catch (const std::exception&) {
      continue;  // a name held as broken UTF-16 cannot be shown or given back
    }
    if (name.empty() || name[0] == '.' || name[0] == '$') continue;
    dirs.emplace_back(lower(name), Json{{"name", name}, {"path", native(full, sys)}});
  }
  // Sorted by lower-case name; the stable sort keeps listing order for names that differ only in
  // case.
  std::stable_sort(dirs.begin(), dirs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Json list = Json::array();
  for (auto& d : dirs) list.push_back(d.second);
  std::string parent = folder_of(p, sys);
  Json drives_json = Json::array();
  for (auto& d : drv) drives_json.push_back(d);
  return Json{{"path", p},           {"parent", parent == p ? "" : parent}, {"dirs", list},
              {"drives", drives_json}, {"home", home},                     {"sep", sep_of(sys)}};
}

Json ep_files(Agent& a, const Request& r) {
  Sys& sys = a.sys();
  DB& db = a.db();
  // A path that is not a regular file is listed by its database children, whether or not a folder
  // exists there.
  if (std::string p = r.q("path"); !p.empty()) {
    p = native(p, sys);
    std::error_code ec;
    if (fs::is_regular_file(fs_path(p), ec)) {
      auto row = db.file(p);
      return Json{{"path", p}, {"parent", folder_of(p, sys)},
                  {"entries", row ? entries(a, {*row}) : Json::array()}};
    }
    return Json{{"path", p}, {"parent", folder_of(p, sys)}, {"entries", entries(a, db.kids(p))}};
  }
  std::string q = u8cut(trim(r.q("q")), 120);
  if (!q.empty()) {
    // limit=5 becomes 10 and limit=1000 becomes 300; no limit means 80.
    std::int64_t limit = clamp(qint(r, "limit", 80), 10, 300);
    return Json{{"q", q}, {"entries", entries(a, db.search(q, limit))}};
  }
  std::string kind = r.q("kind");
  if (!kind.empty()) {
    if (kind == "cloud") {
      std::vector<FileRow> rows = db.arch(r.q("provider_id"));
      // Cut only when a limit is given, bounded to 1..1000; without one, every row from db.arch is
      // sent.
      if (!r.q("limit").empty()) {
        std::size_t n = static_cast<std::size_t>(clamp(qint(r, "limit", 0), 1, 1000));
        if (rows.size() > n) rows.resize(n);
      }
      return Json{{"kind", "cloud"}, {"entries", entries(a, rows)}};
    }
    std::vector<std::string> paths;
    for (auto& part : split(r.q("paths"), '|'))
      if (!part.empty()) paths.push_back(part);
    std::vector<FileRow> rows;
    // Given paths force the media query; other kinds go to db.find with the limit unbounded here,
    // 500 by default.
    if (!paths.empty() || kind == "media") {
      rows = db.media(clamp(qint(r, "limit", 500), 1, 1000), paths);
    } else {
      rows = db.find(kind, r.q("status"), r.q("provider_id"), qint(r, "limit", 500));
    }
    return Json{{"kind", kind}, {"entries", entries(a, rows)}};
  }
  // With no path, q or kind, only the configured roots are returned, with no entries; a null roots
  // value becomes an empty list.
  Json roots = a.cfg().value("roots", Json::array());
  return Json{{"roots", roots.is_null() ? Json::array() : roots}, {"entries", Json::array()}};
}

Json ep_logs(Agent& a, const Request& r) {
  // The local limit goes to db.logs as given; only the remote request is capped at 200.
  std::int64_t limit = qint(r, "limit", 50);
  Json logs = Json::array();
  for (const LogRow& l : a.db().logs(r.q("provider_id"), limit)) logs.push_back(l.to_json());
  Json out{{"logs", logs}};
  auto client = a.api();
  // Remote logs are fetched only when the remote query is non-empty and the client has a token; a
  // failed call lands in remote_error instead of failing the answer.
  if (!r.q("remote").empty() && !client->token.empty()) {
    try {
      Json reply = client->call("GET", "/api/logs?limit=" + std::to_string(std::min<std::int64_t>(200, limit)));
      Json list = reply.value("logs", Json::array());
      out["remote"] = list.is_null() ? Json::array() : list;
    } catch (const std::exception& e) {
      out["remote_error"] = e.what();
    }
  }
  return out;
}

Json ep_log(Agent& a, const Request& r) {
  auto row = a.db().getlog(r.id);
  // An unknown log id throws AgentError, which answer() sends as 400.
  if (!row) throw AgentError("日志不存在");
  return Json{{"log", row->to_json()}};
}

Json ep_jobs(Agent& a, const Request&) {
  Json list = Json::array();
  // 40 equals Jobs::kKeep, so every record the registry keeps is listed, newest first.
  for (const auto& rec : a.jobs().list(40)) list.push_back(rec.to_json());
  return Json{{"jobs", list}};
}

Json ep_job(Agent& a, const Request& r) {
  auto rec = a.jobs().get(r.id);
  if (!rec) throw AgentError("任务不存在");
  return Json{{"job", rec->to_json()}};
}

}  // namespace mw::local
