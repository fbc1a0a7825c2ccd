// Editing office documents that may live only in a bucket: a working copy (or the file
// itself), an edit state beside it that remembers what was opened, and the sweep that
// retires old edits.
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "ops/disk.h"
#include "ops/edit_state.h"
#include "ops/ops.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/fileio.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace mw::ops {

namespace {

constexpr std::size_t kPiece = 1048576;

bool is_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// An edit is its state and its working copy together, so both go at once, and only
// when the copy holds nothing the user could still want: it is gone or unchanged since
// the last open or save. A changed copy stays however old it is. Files that belong to
// no state (a working copy whose state was never written, a partial download) go by
// age alone.
void sweep(const std::string& folder, Sys& sys) {
  std::error_code ec;
  fs::directory_iterator it(fs_path(folder), ec), end;
  std::map<std::string, std::string> states;                // id -> state file
  std::vector<std::pair<std::string, std::string>> others;  // (name, path)
  for (; !ec && it != end; it.increment(ec)) {
    std::string name, p;
    try {
      name = utf8(it->path().filename());
      p = utf8(it->path());
    } catch (const std::exception&) {
      continue;
    }
    if (name.size() == 17 && name.compare(12, 5, ".json") == 0 && is_hex(name.substr(0, 12)))
      states[name.substr(0, 12)] = p;
    else
      others.emplace_back(name, p);
  }
  const std::int64_t limit = now() - kTempAge;
  auto old = [&](const std::string& p) {
    disk::Stat st = disk::stat(p);
    return st.file && st.mtime < limit;
  };
  std::string why;
  for (const auto& [id, state] : states) {
    if (!old(state)) continue;
    std::optional<EditState> s = read_state(state);
    std::string copy = s && s->source == "cloud" ? s->work : "";
    if (!copy.empty() && copy == work_copy(folder, id, s->orig, sys)) {
      disk::Stat st = disk::stat(copy);
      bool unchanged = false;
      try {
        unchanged = st.file && _sha(copy) == s->sha1;
      } catch (const std::exception&) {
      }
      if ((st.file || st.dir || st.other) && !unchanged) continue;
      if (st.file) disk::remove_file(copy, why);
    } else if (!s) {
      continue;  // unreadable: what it guards cannot be told, so both stay
    }
    disk::remove_file(state, why);
  }
  for (const auto& [name, p] : others) {
    std::string id = name.size() > 12 && name[12] == '-' ? name.substr(0, 12) : "";
    if (!id.empty() && states.count(id)) continue;  // governed by its state above
    if (old(p)) disk::remove_file(p, why);
  }
}

Json edit_result(Host& h, const std::string& p, const std::string& work, const std::string& source,
                 const std::string& e) {
  disk::Stat st = disk::read_stat(work);
  return Json{{"path", work},
              {"orig", p},
              {"source", source},
              {"name", disk::base_name(p, h.sys.flavor())},
              {"ext", e},
              {"size", st.size},
              {"size_h", fmt_size(static_cast<double>(st.size))},
              {"opened", true}};
}

}  // namespace

std::string _sha(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(open_file(path, "rb"), std::fclose);
  if (!f) throw std::runtime_error("无法读取文件：" + shown_path(path));
  Sha1Hasher hs;
  std::string buf(kPiece, '\0');
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) hs.update(std::string_view(buf.data(), n));
    if (n < buf.size()) break;
  }
  if (std::ferror(f.get())) throw std::runtime_error("无法读取文件：" + shown_path(path));
  return hex(hs.finish());
}

EditPlace _edit_state(Host& h, const std::string& path) {
  EditPlace e;
  e.folder = native(utf8(home() / "tmp" / "edit"), h.sys);
  std::error_code ec;
  make_private_dir(fs_path(e.folder), ec);
  sweep(e.folder, h.sys);
  e.id = hex(sha1(pkey(path, h.sys))).substr(0, 12);
  e.state = join_native(e.folder, e.id + ".json", h.sys);
  return e;
}

std::string _vkey(Host& h, const std::string& path, const std::string& old_key) {
  std::string k = old_key.empty() ? key(path, "", h.sys) : old_key;
  std::size_t slash = k.rfind('/');
  std::size_t dot = k.rfind('.');
  std::string e;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    e = k.substr(dot);
    k.erase(dot);
  }
  if (e.empty()) e = ext(path, h.sys);
  k = strip_versions(k);
  return k + "-v" + local_time(now(), "%Y%m%d%H%M%S") + "-" + random_hex(3) + e;
}

Json editfile(Host& h, const std::string& path) {
  std::string p = user_path(h, path);
  std::string e = _view_ext(h, p);
  std::optional<FileRow> r = h.db.file(p);
  EditPlace place = _edit_state(h, p);
  const std::string copy = work_copy(place.folder, place.id, p, h.sys);

  // A working copy changed since its last open or save holds the user's only copy of
  // that work: open it again as it is instead of downloading over it.
  std::optional<EditState> earlier = read_state(place.state);
  if (earlier && earlier->source == "cloud" && earlier->work == copy &&
      pkey(earlier->orig, h.sys) == pkey(p, h.sys) && disk::stat(copy).file &&
      _sha(copy) != earlier->sha1) {
    openpath(copy, h.sys);
    logf("edit open: %s -> %s", p, copy);
    return edit_result(h, p, copy, "cloud", e);
  }

  std::string work, source;
  if (disk::read_stat(p).file) {
    work = p;
    source = "local";
  } else if (std::optional<S3> s3 =
                 r && !r->object_key.empty() ? client(h, r->provider_id) : std::nullopt) {
    download_to(*s3, r->object_key, copy);
    work = copy;
    source = "cloud";
  } else {
    throw AgentError("本地与云端都没有该文件");
  }

  disk::Stat st = disk::read_stat(work);
  EditState s;
  s.orig = p;
  s.work = work;
  s.source = source;
  s.sha1 = _sha(work);
  s.size = st.size;
  s.mtime = st.mtime;
  s.provider_id = r ? r->provider_id : "";
  s.object_key = r ? r->object_key : "";
  s.archived = r && r->archived ? 1 : 0;
  s.created_at = now();
  write_state(place.state, s);
  // An unchanged copy left by an earlier cloud edit of this file is nobody's work now.
  if (source == "local" && disk::stat(copy).file && earlier && earlier->work == copy &&
      _sha(copy) == earlier->sha1) {
    std::string why;
    disk::remove_file(copy, why);
  }

  openpath(work, h.sys);
  logf("edit open: %s -> %s", p, work);
  return edit_result(h, p, work, source, e);
}

}  // namespace mw::ops
