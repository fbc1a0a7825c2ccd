#include "pack/plan.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "pack/pack.h"
#include "util/fileio.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/log.h"
#include "util/text.h"

namespace mw::pack {

namespace fs = std::filesystem;

namespace {

char separator(Flavor f) { return f == Flavor::Windows ? '\\' : '/'; }

// A native path as a lead ("/", "\\" for a share, "" before a drive letter) and
// its components, so that paths compare component by component.
struct Pieces {
  std::string lead;
  std::vector<std::string> parts;
};

Pieces pieces(const std::string& p, Flavor f) {
  Pieces out;
  std::string rest = p;
  if (f == Flavor::Windows) {
    for (char& c : rest)
      if (c == '/') c = '\\';
    if (rest.rfind("\\\\", 0) == 0) out.lead = "\\\\";
  } else if (!rest.empty() && rest[0] == '/') {
    out.lead = "/";
  }
  for (auto& s : split(rest, separator(f)))
    if (!s.empty()) out.parts.push_back(s);
  return out;
}

std::string join(const Pieces& p, std::size_t n, Flavor f) {
  std::string out = p.lead;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += separator(f);
    out += p.parts[i];
  }
  if (f == Flavor::Windows && p.lead.empty() && n == 1) out += '\\';  // "C:" is "C:\"
  return out;
}

bool is_root(const Pieces& p, Flavor f) {
  if (f == Flavor::Posix) return p.parts.empty();
  return p.parts.size() <= (p.lead.empty() ? 1u : 2u);
}

bool same_part(const std::string& a, const std::string& b, Flavor f) {
  return f == Flavor::Windows ? lower(a) == lower(b) : a == b;
}

bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(fs_path(p), ec);
}

std::string parent(const std::string& p, Flavor f) {
  Pieces ps = pieces(p, f);
  if (ps.parts.empty()) return p;
  return join(ps, ps.parts.size() - 1, f);
}

// The last component; a root (a drive, "/", a share) has none and takes the
// label of packs.
std::string base_name_of(const std::string& p, Flavor f) {
  Pieces ps = pieces(p, f);
  return is_root(ps, f) || ps.parts.empty() ? DEFAULT_LABEL : ps.parts.back();
}

std::string folder_of(const std::string& p, Flavor f) { return is_dir(p) ? p : parent(p, f); }

// When `p` is `base` or lies below it: the components after base joined by "/".
std::optional<std::string> below(const std::string& p, const std::string& base, Flavor f) {
  Pieces pp = pieces(p, f), bp = pieces(base, f);
  if (pp.lead != bp.lead || pp.parts.size() < bp.parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < bp.parts.size(); ++i)
    if (!same_part(pp.parts[i], bp.parts[i], f)) return std::nullopt;
  std::string rel;
  for (std::size_t i = bp.parts.size(); i < pp.parts.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += pp.parts[i];
  }
  return rel;
}

std::int64_t seconds(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// The UTF-8 name of a listed entry, or nullopt when it has none (a POSIX name
// that is not UTF-8, a broken UTF-16 name on Windows): such a name cannot be
// written into a pack that others can read.
std::optional<std::string> entry_name(const fs::path& name) {
  try {
    std::string s = utf8(name);
    if (!valid_utf8(s)) return std::nullopt;
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Top-down walk of one selected folder. Every link below it is passed over,
// whatever it points to: a link to a file outside the selection would publish
// that file behind the share's link, and the user selected the folder, not what
// its links reach. Files that are not regular (pipes, devices) are passed over
// too. Returns whether the folder listed any entry at all.
// Entries stay in the order the folder lists them, as tar takes them: which
// file follows which decides what the compressor can match within its window,
// and sorting by name made packs of the same tree measurably larger than tar's.
bool walk(const std::string& dir, const std::string& rel, Flavor f, std::vector<Member>& out) {
  std::error_code ec;
  fs::directory_iterator it(fs_path(dir), fs::directory_options::skip_permission_denied, ec);
  if (ec) return false;
  std::vector<std::pair<std::string, fs::directory_entry>> entries;
  bool any = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the folder went away while it was listed
    any = true;
    auto name = entry_name(it->path().filename());
    if (!name) {
      logf("pack: skipped a name that is not UTF-8 in %s", dir);
      continue;
    }
    entries.emplace_back(*name, *it);
  }
  for (auto& [name, e] : entries) {
    std::string path = dir + separator(f) + name;
    std::string sub = rel.empty() ? name : rel + "/" + name;
    if (is_link(e.path())) continue;
    fs::file_status st = e.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      walk(path, sub, f, out);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    Member m;
    m.name = sub;
    m.src = path;
    std::uintmax_t size = fs::file_size(e.path(), ec);
    m.size = ec ? 0 : static_cast<std::int64_t>(size);
    auto t = fs::last_write_time(e.path(), ec);
    m.mtime = ec ? 0 : seconds(t);
    out.push_back(std::move(m));
  }
  return any;
}

Member file_member(const std::string& path) {
  Member m;
  m.src = path;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(fs_path(path), ec);
  m.size = ec ? 0 : static_cast<std::int64_t>(size);
  auto t = fs::last_write_time(fs_path(path), ec);
  m.mtime = ec ? 0 : seconds(t);
  return m;
}

// "a.txt" -> "a (2).txt"; the extension is the text from the last dot, as ext()
// has it.
std::string numbered(const std::string& name, int n) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + " (" + std::to_string(n) + ")";
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

std::string head(const std::string& name) {
  std::string n = name.rfind("./", 0) == 0 ? name.substr(2) : name;
  return n.substr(0, n.find('/'));
}

}  // namespace

void Reporter::report(const std::string& name) {
  if (!job_) return;
  std::int64_t pct = total_ > 0 ? done_ * 100 / total_ : 0;
  pct = std::clamp<std::int64_t>(pct, 0, 99);
  job_->up(Json{{"progress", pct}, {"message", "正在压缩：" + safe_name(name, 48)}});
}

std::vector<std::string> existing_items(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::string n = native(p);
    std::error_code ec;
    if (!fs::exists(fs_path(n), ec)) continue;
    if (!seen.insert(pkey(n)).second) continue;
    out.push_back(n);
  }
  return out;
}

std::string common_base(const std::vector<std::string>& items, Flavor f) {
  if (items.empty()) return "";
  std::string first = folder_of(items[0], f);
  Pieces common = pieces(first, f);
  std::size_t n = common.parts.size();
  for (std::size_t i = 1; i < items.size(); ++i) {
    Pieces p = pieces(folder_of(items[i], f), f);
    if (p.lead != common.lead) return first;
    std::size_t k = 0;
    while (k < n && k < p.parts.size() && same_part(p.parts[k], common.parts[k], f)) ++k;
    n = k;
  }
  Pieces shared{common.lead, {common.parts.begin(), common.parts.begin() + n}};
  if (n == 0 || is_root(shared, f)) return first;
  return join(shared, n, f);
}

Plan make_plan(const std::vector<std::string>& items, Flavor f) {
  Plan plan;
  plan.base = common_base(items, f);
  for (const auto& p : items) {
    Item it;
    it.path = p;
    it.dir = is_dir(p);
    auto rel = below(p, plan.base, f);
    it.inside = rel.has_value();
    it.arc = !rel ? "" : rel->empty() ? "." : *rel;
    it.base = base_name_of(p, f);
    if (it.dir) {
      if (!walk(p, "", f, it.members)) {
        Member m;
        m.dir = true;
        it.members.push_back(m);
      }
    } else {
      it.members.push_back(file_member(p));
    }
    plan.items.push_back(std::move(it));
  }

  // Names inside base are fixed by their paths; an outside item takes its base
  // name, numbered when that would land on anything else in the pack.
  std::set<std::string> taken;
  for (const auto& it : plan.items) {
    if (!it.inside) continue;
    taken.insert(lower(it.arc == "." ? "." : head(it.arc)));
    if (it.arc == ".")
      for (const auto& m : it.members)
        if (!m.dir) taken.insert(lower(head(m.name)));
  }
  for (auto& it : plan.items) {
    if (it.inside) continue;
    std::string name = it.base;
    std::string pick = name;
    for (int n = 2; taken.count(lower(pick)); ++n) pick = numbered(name, n);
    taken.insert(lower(pick));
    it.arc = pick;
  }

  // Full member names; a file reached twice through nested selections goes in
  // once.
  std::set<std::string> names;
  for (auto& it : plan.items) {
    std::vector<Member> kept;
    for (auto& m : it.members) {
      m.name = m.name.empty() ? it.arc : it.arc + "/" + m.name;
      std::string key = m.name.rfind("./", 0) == 0 ? m.name.substr(2) : m.name;
      if (f == Flavor::Windows) key = lower(key);
      if (!m.dir && !names.insert(key).second) continue;
      plan.total += m.size;
      kept.push_back(std::move(m));
    }
    it.members = std::move(kept);
  }
  return plan;
}

}  // namespace mw::pack
