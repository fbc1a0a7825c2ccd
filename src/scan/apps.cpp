/*
 * Lists installed applications by reading, through Sys, the uninstall entries of the registry in
 * three views. Rules::folder turns each entry's InstallLocation, DisplayIcon and UninstallString
 * into a folder that exists according to the injected PathKind, dropping drive roots, anything
 * inside the Windows folder and a few overly broad folders. Entries whose names match without
 * regard to case are merged into one App, and the result is sorted by lower-cased name and capped.
 */
#include "scan/apps.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "util/files.h"
#include "util/fspath.h"
#include "util/text.h"

namespace mw {

namespace {

const char* const kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Only the first 1200 subkeys of each source are read, and at most 250 applications are returned.
constexpr std::size_t kMaxSubkeys = 1200;
constexpr std::size_t kMaxApps = 250;

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string trim_quotes(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t\r\n\"");
  if (a == std::string::npos) return "";
  std::size_t b = s.find_last_not_of(" \t\r\n\"");
  return s.substr(a, b - a + 1);
}

// "D:\Apps\x.exe" gives "D:\Apps", and "C:\app.exe" gives "C:\" with its separator, so
// is_drive_root can still reject it. A path with no separator gives "".
std::string parent_of(const std::string& p) {
  std::size_t cut = p.find_last_of("\\/");
  if (cut == std::string::npos) return "";
  if (cut == 2 && p[1] == ':') return p.substr(0, 3);  // "C:\app.exe" lies in "C:\"
  return p.substr(0, cut);
}

bool is_drive_root(const std::string& n) { return n.size() <= 3 && n.size() >= 2 && n[1] == ':'; }

// The base gets a trailing backslash before the prefix test, so "C:\Windows2" is not treated as
// below "C:\Windows".
bool same_or_below(const std::string& key, const std::string& base) {
  if (base.empty()) return false;
  if (key == base) return true;
  std::string b = base.back() == '\\' ? base : base + "\\";
  return key.rfind(b, 0) == 0;
}

struct Rules {
  Sys& sys;
  const PathKind& kind;
  std::string windows;             // path key of the Windows folder
  std::vector<std::string> broad;  // path keys of folders too broad to offer

  std::string env_or(const char* name, const char* def) {
    std::string v = trim(sys.getenv(name).value_or(""));
    return v.empty() ? def : v;
  }

  explicit Rules(Sys& s, const PathKind& k) : sys(s), kind(k) {
    // The Program Files folders, ProgramData and the user's home count as broad. Only exact
    // matches are refused, so folders below them are still offered.
    windows = pkey(env_or("SystemRoot", "C:\\Windows"), sys);
    for (auto [name, def] : {std::pair{"ProgramFiles", "C:\\Program Files"},
                             {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                             {"ProgramData", "C:\\ProgramData"},
                             // The 64-bit Program Files as a 32-bit process sees it.
                             {"ProgramW6432", "C:\\Program Files"}})
      broad.push_back(pkey(env_or(name, def), sys));
    broad.push_back(pkey(sys.home_dir(), sys));
  }

  // The folder that one registry value points at, or "".
  std::string folder(const std::string& raw) {
    // Trace: "\"C:\Apps\Foo\foo.exe\",0" loses its quotes and the icon index, and since it names a
    // file its parent "C:\Apps\Foo" is taken and returned in native form.
    std::string v = trim(sys.expand_env(trim(raw)));
    if (v.empty()) return "";
    if (v[0] == '"') {
      std::size_t end = v.find('"', 1);
      v = end == std::string::npos ? v.substr(1) : v.substr(1, end - 1);
    } else {
      std::size_t comma = v.rfind(',');
      if (comma != std::string::npos && all_digits(trim(v.substr(comma + 1))))
        v = v.substr(0, comma);  // an icon index: "app.exe,0"
    }
    v = trim_quotes(v);
    if (v.empty()) return "";
    // An exception from kind, native or pkey means the value yields no folder.
    try {
      std::optional<bool> k = kind(v);
      if (k && !*k) {
        v = parent_of(v);
        k = v.empty() ? std::nullopt : kind(v);
      }
      if (!k || !*k) return "";
      std::string n = native(v, sys);
      if (is_drive_root(n)) return "";
      std::string key = pkey(n, sys);
      if (same_or_below(key, windows)) return "";
      for (const std::string& b : broad)
        if (key == b) return "";
      return n;
    } catch (const std::exception&) {
      return "";
    }
  }
};

// The last path component labels the folder; a folder that ends in a separator falls back to the
// application's name.
std::string label_of(const std::string& folder, const std::string& name) {
  std::size_t cut = folder.find_last_of("\\/");
  std::string last = cut == std::string::npos ? folder : folder.substr(cut + 1);
  return last.empty() ? name : last;
}

}  // namespace

Json App::to_json() const {
  Json d = Json::array();
  for (const Root& r : dirs) d.push_back(r.to_json());
  return Json{{"name", name}, {"publisher", publisher}, {"version", version}, {"dirs", d}};
}

PathKind disk_path_kind() {
  return [](const std::string& p) -> std::optional<bool> {
    std::error_code ec;
    auto st = std::filesystem::status(fs_path(p), ec);
    if (ec || !std::filesystem::exists(st)) return std::nullopt;
    return std::filesystem::is_directory(st);
  };
}

std::vector<App> apps(Sys& sys, const PathKind& kind) {
  if (sys.flavor() != Flavor::Windows) return {};
  Rules rules(sys, kind);
  std::vector<App> out;
  std::vector<std::string> names;  // lower-cased, parallel to out
  // Sources are read in this order, so on a merge the publisher and version come from the earliest
  // source that listed the name.
  const std::pair<Hive, RegView> sources[] = {{Hive::LocalMachine, RegView::View64},
                                              {Hive::LocalMachine, RegView::View32},
                                              {Hive::CurrentUser, RegView::View64}};
  for (const auto& source : sources) {
    // Named copies, not structured bindings: the lambda below captures them, which
    // clang before 16 refuses.
    const Hive hive = source.first;
    const RegView view = source.second;
    std::vector<std::string> subkeys;
    try {
      subkeys = sys.reg_subkeys(hive, kUninstall, view);
    } catch (const std::exception&) {
      // A source whose uninstall key cannot be listed is skipped.
      continue;
    }
    if (subkeys.size() > kMaxSubkeys) subkeys.resize(kMaxSubkeys);
    for (const std::string& sub : subkeys) {
      std::string key = std::string(kUninstall) + "\\" + sub;
      // A missing or unreadable value reads as "".
      auto value = [&](const char* name) {
        try {
          return u8replace(sys.reg_read(hive, key, name, view).value_or(""));
        } catch (const std::exception&) {
          return std::string();
        }
      };
      std::string name = trim(value("DisplayName"));
      // Entries with no name, those flagged SystemComponent "1", and those naming a ParentKeyName
      // are skipped.
      if (name.empty() || trim(value("SystemComponent")) == "1" ||
          !trim(value("ParentKeyName")).empty())
        continue;
      std::vector<std::string> folders, keys;
      for (const char* v : {"InstallLocation", "DisplayIcon", "UninstallString"}) {
        std::string f = rules.folder(value(v));
        if (f.empty()) continue;
        std::string k = pkey(f, sys);
        bool covered = false;
        // A folder inside one already kept for this entry is skipped. InstallLocation is checked
        // first, so it wins over an icon or uninstaller path beneath it.
        for (const std::string& done : keys) covered = covered || same_or_below(k, done);
        if (covered) continue;
        folders.push_back(f);
        keys.push_back(k);
      }
      // Dropping entries that have no usable folder keeps every App's dirs non-empty.
      if (folders.empty()) continue;
      std::string lname = lower(name);
      auto it = std::find(names.begin(), names.end(), lname);
      if (it == names.end()) {
        App a{name,
              u8cut(trim(value("Publisher")), 80),
              u8cut(trim(value("DisplayVersion")), 40),
              {}};
        for (const std::string& f : folders) a.dirs.push_back(Root{f, label_of(f, name)});
        out.push_back(std::move(a));
        names.push_back(lname);
        continue;
      }
      // A repeated name adds only the folders whose path key is not already listed.
      App& a = out[static_cast<std::size_t>(it - names.begin())];
      for (const std::string& f : folders) {
        std::string k = pkey(f, sys);
        bool have = false;
        for (const Root& r : a.dirs) have = have || pkey(r.path, sys) == k;
        if (!have) a.dirs.push_back(Root{f, label_of(f, name)});
      }
    }
  }
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indices are sorted rather than the apps, because names runs parallel to out; the first 250 in
  // name order are kept.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  std::vector<App> sorted;
  for (std::size_t i = 0; i < order.size() && sorted.size() < kMaxApps; ++i)
    sorted.push_back(std::move(out[order[i]]));
  return sorted;
}

}  // namespace mw
