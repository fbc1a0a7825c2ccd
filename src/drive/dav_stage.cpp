// Staged uploads: Content-Range pieces of one file collected in a stage file of
// the announced length, uploaded once every byte has arrived.
#include <algorithm>
#include <fstream>
#include <mutex>

#include "drive/dav.h"
#include "localdb/db.h"
#include "ops/mime.h"
#include "ops/ops.h"
#include "util/crypto.h"
#include "util/fileio.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace mw::dav {

namespace {

std::mutex& stage_lock() {
  static std::mutex m;  // _STAGE_LOCK
  return m;
}

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Ranges read_ranges(const Json& rec) {
  Ranges out;
  auto it = rec.find("ranges");
  if (it == rec.end() || !it->is_array()) return out;
  for (const Json& e : *it)
    if (e.is_array() && e.size() == 2 && e[0].is_number_unsigned() && e[1].is_number_unsigned())
      out.push_back({e[0].get<std::uint64_t>(), e[1].get<std::uint64_t>()});
  return out;
}

Ranges merge(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& x : r) {
    if (!out.empty() && x.first <= out.back().second + 1)
      out.back().second = std::max(out.back().second, x.second);
    else
      out.push_back(x);
  }
  return out;
}

Json ranges_json(const Ranges& r) {
  Json a = Json::array();
  for (const auto& x : r) a.push_back(Json::array({x.first, x.second}));
  return a;
}

}  // namespace

void write_at(const std::string& src, const std::string& dst, std::uint64_t at) {
  std::ifstream in(fs_path(src), std::ios::binary);
  std::fstream out(fs_path(dst), std::ios::binary | std::ios::in | std::ios::out);
  if (!in || !out) throw std::runtime_error("cannot open the working files");
  out.seekp(static_cast<std::streamoff>(at));
  std::string buf(kCopySize, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) out.write(buf.data(), in.gcount());
  }
  out.flush();
  if (!out) throw std::runtime_error("cannot write the working file");
}

std::string stage_stem(const std::string& provider_id, const std::string& display) {
  return utf8(path({"tmp", "drive-stage"}) / hex(sha1(provider_id + "/" + display)));
}

void stage_clear(const std::string& provider_id, const std::string& display) {
  std::lock_guard<std::mutex> g(stage_lock());
  std::string stem = stage_stem(provider_id, display);
  std::error_code ec;
  fs::remove(fs_path(stem + ".part"), ec);
  fs::remove(fs_path(stem + ".json"), ec);
}

std::string Dav::no_room(std::uint64_t bytes) const {
  std::optional<std::uint64_t> room = host_.sys->free_space(utf8(path("tmp")));
  if (!room || bytes <= *room) return "";
  return fmt("数据目录所在磁盘空间不足：需要 %llu 字节，只剩 %llu 字节",
             static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(*room));
}

void Dav::stage_put(Call& c, const Piece& p) {
  struct Cleanup {
    std::string f;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(fs_path(f), ec);
    }
  } cleanup{p.body_file};
  const std::string stem = stage_stem(p.provider_id, p.display);
  const std::string data = stem + ".part", recf = stem + ".json";
  DB& db = host_.db();

  // Held until the answer is out, the final upload included.
  std::lock_guard<std::mutex> g(stage_lock());
  Json rec = load_json(fs_path(recf));
  std::optional<DriveRow> row = db.cd_get(p.provider_id, p.display);
  // Pieces join only the upload they belong to. A pending row is the upload in
  // progress; a complete row is the version a new upload replaces, and the record
  // keeps it, so that pieces meant for an older version never join. No row at all:
  // stage files left by an abandoned upload never leak into a new file.
  std::string version = row && !row->pending ? fmt("%s|%lld|%lld", row->object_key.c_str(),
                                                   (long long)row->size, (long long)row->mtime)
                                             : "";
  std::error_code ec;
  bool have_data = fs::is_regular_file(fs_path(data), ec);
  bool reuse = row && have_data && rec.value("total", Json(0)) == Json(p.total) &&
               (row->pending || rec.value("base", Json("")) == Json(version));
  if (!reuse) {
    std::uint64_t old = have_data ? fs::file_size(fs_path(data), ec) : 0;
    std::string why = no_room(p.total > old ? p.total - old : 0);
    if (!why.empty()) {
      logf("drive stage %s/%s: %s", p.provider_id, p.display, why);
      return send(c, 502, "上传失败：" + why);
    }
    // A fresh stage of an upload already in progress replaces the same version.
    std::string base = row && row->pending ? text_of(rec.value("base", Json(""))) : version;
    rec = Json{{"total", p.total}, {"ranges", Json::array()}, {"base", base}};
    try {
      make_private_dir(path({"tmp", "drive-stage"}), ec);
      if (std::FILE* f = open_private_file(fs_path(data))) std::fclose(f);
      fs::resize_file(fs_path(data), p.total);
      save_json(fs_path(recf), rec);
    } catch (const std::exception& e) {
      // No room for the stage at all: the client hears it, and no empty stage is
      // left to be mistaken for one.
      fs::remove(fs_path(data), ec);
      fs::remove(fs_path(recf), ec);
      logf("drive stage %s/%s: %s", p.provider_id, p.display, std::string(e.what()));
      return send(c, 502, fmt("上传失败：%s", e.what()));
    }
  }
  // The file reads as absent (length 0, GET 404) until its last piece is uploaded.
  if (!row || !row->pending)
    db.cd_add(p.provider_id, p.display, p.name, false, p.object_key,
              static_cast<std::int64_t>(p.total), now(), true);

  write_at(p.body_file, data, p.first);
  Ranges merged = read_ranges(rec);
  merged.push_back({p.first, p.last});
  merged = merge(merged);
  if (merged.front().first != 0 || merged.front().second + 1 < p.total) {
    rec["ranges"] = ranges_json(merged);
    save_json(fs_path(recf), rec);
    logf("drive stage %s/%s ranges=%s total=%llu", p.provider_id, p.display,
         dump(ranges_json(merged)), (unsigned long long)p.total);
    return send(c, 201, "", {{"ETag", fmt("\"pending-%llu\"", (unsigned long long)p.total)}});
  }

  std::string key = !p.object_key.empty() ? p.object_key : upload_key(p.provider_id, p.display);
  std::int64_t mtime = now();
  std::int64_t total = static_cast<std::int64_t>(p.total);
  try {
    bucket(p.provider_id).put_file(key, data, ops::_mime(p.display));
    db.cd_add(p.provider_id, p.display, p.name, false, key, total, mtime, false);
    if (!p.object_key.empty()) db.touch_key(key, total, mtime);
  } catch (const std::exception& e) {
    logf("drive stage upload %s/%s: %s", p.provider_id, p.display, std::string(e.what()));
    return send(c, 502, fmt("上传失败：%s", e.what()));
  }
  fs::remove(fs_path(data), ec);
  fs::remove(fs_path(recf), ec);
  logf("drive stage done %s/%s (%lld bytes)", p.provider_id, p.display, (long long)total);
  send(c, 201, "", {{"ETag", etag(total, mtime)}, {"Last-Modified", http_date(mtime)}});
}

}  // namespace mw::dav
