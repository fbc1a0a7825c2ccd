// The reading methods: PROPFIND, GET (folder page, file from disk, object from
// the bucket) and HEAD.
#include <fstream>

#include "drive/dav.h"
#include "localdb/db.h"
#include "net/http_client.h"
#include "ops/disk.h"
#include "ops/mime.h"
#include "ops/ops.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace mw::dav {

namespace {

// Opening of every multistatus answer; propfind appends one D:response per resource and then
// closes the element.
const char* const kXmlHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus "
    "xmlns:D=\"DAV:\">";

// Every file answer carries these, so an HTML or SVG file opened from the
// folder page runs no script with the drive's credentials.
const net::Headers kFileSafety = {{"X-Content-Type-Options", "nosniff"},
                                  {"Content-Security-Policy", "sandbox"}};

// Moves every field out of the row and keeps its pending flag.
Node node_of(DriveRow&& r) {
  Node n;
  n.kind = r.is_dir ? "dir" : "file";
  n.provider_id = std::move(r.provider_id);
  n.path = std::move(r.path);
  n.name = std::move(r.name);
  n.object_key = std::move(r.object_key);
  n.is_dir = r.is_dir;
  n.pending = r.pending;
  n.size = r.size;
  n.mtime = r.mtime;
  return n;
}

// FileRow has no pending field, so index-view nodes always keep pending false.
Node node_of(FileRow&& r) {
  Node n;
  n.kind = r.is_dir ? "dir" : "file";
  n.provider_id = std::move(r.provider_id);
  n.path = std::move(r.path);
  n.name = std::move(r.name);
  n.object_key = std::move(r.object_key);
  n.is_dir = r.is_dir;
  n.size = r.size;
  n.mtime = r.mtime;
  return n;
}

// A folder entry: a collection resourcetype and a modification date, with no length or ETag. The
// display name is escaped with quotes as well.
std::string folder_prop(const std::string& href, const std::string& name, std::int64_t mtime) {
  return "<D:response><D:href>" + esc(href) + "</D:href><D:propstat><D:prop><D:displayname>" +
         esc(name, true) +
         "</D:displayname><D:resourcetype><D:collection/></"
         "D:resourcetype><D:getlastmodified>" +
         http_date(mtime) +
         "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 "
         "OK</D:status></D:propstat>"
         "</D:response>";
}

// Takes segs by value, so the caller's path is left unchanged while a child path is built.
std::vector<std::string> plus(std::vector<std::string> segs, const std::string& name) {
  segs.push_back(name);
  return segs;
}

const char* const kStyle =
    "<style>body{font:14px/1.7 system-ui,-apple-system,\"Segoe "
    "UI\",\"Microsoft YaHei\","
    "\"PingFang SC\",\"Noto Sans CJK "
    "SC\",sans-serif;margin:0;background:#f4f6fb;"
    "color:#1c2430}main{background:#fff;max-width:760px;margin:40px "
    "auto;padding:24px 28px;"
    "border-radius:14px;box-shadow:0 6px 24px "
    "rgba(28,36,48,.08)}h1{font-size:18px;"
    "margin:0 0 4px}.hint{color:#7a8496;font-size:12.5px;margin:0 0 "
    "16px}ul{list-style:none;"
    "padding:0;margin:0}li{padding:7px 0;border-bottom:1px solid "
    "#eef1f7}a{color:#1668dc;"
    "text-decoration:none}a:hover{text-decoration:underline}</style>";

}  // namespace

// Pending rows show 0 size and time 0, so an unfinished upload looks empty. In the index view, a
// live regular file on disk wins over the stored values, so the listing matches what file()
// serves.
std::pair<std::int64_t, std::int64_t> Dav::shown(const Call& c, const Node& n) const {
  if (n.pending) return {0, 0};
  if (!c.cloud) {
    ops::disk::Stat st = ops::disk::stat(n.path);
    if (st.file) return {st.size, st.mtime};
  }
  return {n.size, n.mtime};
}

// The cloud view lists the rows under provider and path; the index view lists kids(n.path).
std::vector<Node> Dav::children(const Call& c, const Node& n) const {
  std::vector<Node> out;
  try {
    // Rows are moved, not copied: a folder may hold tens of thousands.
    if (c.cloud) {
      std::vector<DriveRow> rows = host_.db().cd_list(n.provider_id, n.path);
      out.reserve(rows.size());
      for (DriveRow& r : rows) out.push_back(node_of(std::move(r)));
    } else {
      std::vector<FileRow> rows = host_.db().kids(n.path);
      out.reserve(rows.size());
      for (FileRow& r : rows) out.push_back(node_of(std::move(r)));
    }
  } catch (const std::exception&) {
    out.clear();  // the folder is answered without children
  }
  return out;
}

// Length, date and ETag all come from one shown() call, so the three always agree with each other
// and with HEAD.
std::string Dav::prop(const Call& c, const std::vector<std::string>& segs, const Node& n) const {
  std::string name = segs.empty() ? "" : segs.back();
  if (n.is_dir || n.kind == "root") return folder_prop(href(c, segs, true), name, n.mtime);
  auto [size, mtime] = shown(c, n);
  return "<D:response><D:href>" + esc(href(c, segs, false)) +
         "</D:href><D:propstat><D:prop><D:displayname>" + esc(name, true) +
         "</D:displayname><D:resourcetype/><D:getcontentlength>" + std::to_string(size) +
         "</D:getcontentlength><D:getlastmodified>" + http_date(mtime) +
         "</D:getlastmodified><D:getetag>" + esc(etag(size, mtime)) +
         "</D:getetag><D:getcontenttype>" + esc(ops::_mime(n.path), true) +
         "</D:getcontenttype></D:prop><D:status>HTTP/1.1 200 "
         "OK</D:status></D:propstat>"
         "</D:response>";
}

// found() has already answered any refusal, so a missing value here only means returning.
void Dav::propfind(Call& c) {
  auto f = found(c);
  if (!f) return;
  const auto& segs = f->segs;
  const Node& n = f->node;
  // seed() runs before answering for the view root and for a bucket folder's top, which is a dir
  // with an empty path.
  if (c.cloud && n.kind == "dir" && n.path.empty()) seed();
  // A missing Depth means 1. Any value other than "0", "infinity" included, adds only the direct
  // children.
  std::string depth = lower(c.rq.header("Depth").value_or(""));
  if (depth.empty()) depth = "1";
  bool deep = depth != "0";

  std::string body = kXmlHead;
  if (n.kind == "root") {
    if (c.cloud) seed();
    body += folder_prop(href(c, {}, true), "", 0);
    if (deep) {
      if (c.cloud) {
        for (const CloudRoot& r : cloud_roots(host_.db()))
          body += folder_prop(href(c, {r.name}, true), r.name, r.mtime ? r.mtime : now());
      } else {
        for (const IndexRoot& r : index_roots(host_.cfg(), *host_.sys))
          body += folder_prop(href(c, {r.name}, true), r.name, 0);
      }
    }
  } else {
    body += prop(c, segs, n);
    if (n.is_dir && deep) {
      std::vector<Node> kids = children(c, n);
      body.reserve(body.size() + kids.size() * 512);  // about one element each
      for (const Node& k : kids) body += prop(c, plus(segs, k.name), k);
    }
  }
  body += "</D:multistatus>";
  send(c, 207, body, {}, kXmlType);
}

// The body is drained before the caller is checked, so even a denial leaves the connection usable.
void Dav::get(Call& c) {
  drain(c);
  if (!allow(c)) return deny(c);
  auto segs = parts(c.rq.target());
  // An unparsable target yields a default Node of kind "missing", so *segs is only used when
  // parts() succeeded.
  Node n = segs ? at(*segs, c.cloud) : Node{};
  if (n.kind == "root" || n.kind == "dir") return listing(c, *segs, n);
  if (n.kind == "missing") return send(c, 404, "Not Found");
  // In the cloud view, content only ever comes from the bucket; pending or keyless rows are 404.
  // The index view prefers the disk file and falls back to the object.
  if (c.cloud) {
    if (n.pending || n.object_key.empty()) return send(c, 404, "Not Found");
    return from_bucket(c, n);
  }
  if (ops::disk::stat(n.path).file) return file(c, n);
  if (!n.object_key.empty()) return from_bucket(c, n);
  send(c, 404, "Not Found");
}

void Dav::head(Call& c) {
  drain(c);
  if (!allow(c)) return deny(c);
  auto segs = parts(c.rq.target());
  Node n = segs ? at(*segs, c.cloud) : Node{};
  // A folder answers 200 with an empty HTML head.
  if (n.kind == "root" || n.kind == "dir") return send(c, 200, "", {}, kHtmlType);
  if (n.kind != "file") return send(c, 404, "Not Found");
  auto [size, mtime] = shown(c, n);
  net::Headers h{{"Content-Type", ops::_mime(n.path)},
                 {"Content-Length", std::to_string(size)},
                 {"Last-Modified", http_date(mtime)},
                 {"ETag", etag(size, mtime)},
                 {"DAV", "1"}};
  h.insert(h.end(), kFileSafety.begin(), kFileSafety.end());
  c.rs.send(200, h, "", true);
}

// The file is stat'ed again at send time, so the range is checked against its current size.
void Dav::file(Call& c, const Node& n) const {
  ops::disk::Stat st = ops::disk::stat(n.path);
  std::uint64_t size = static_cast<std::uint64_t>(st.size);
  std::optional<Span> r = byte_range(c.rq.header("Range"), size);
  if (!r)
    return send(c, 416, "", {{"Content-Range", fmt("bytes */%llu", (unsigned long long)size)}});
  std::ifstream in(fs_path(n.path), std::ios::binary);
  if (!in) {
    log("dav get " + n.path + ": cannot open");
    return send(c, 404, "Not Found");
  }
  // An empty file gives length 0; its whole Span is 0-0, which the subtraction would count as 1
  // byte.
  std::uint64_t len = r->empty ? 0 : r->last - r->first + 1;
  net::Headers h{{"Content-Type", ops::_mime(n.path)},
                 {"Content-Length", std::to_string(len)},
                 {"Accept-Ranges", "bytes"},
                 {"Last-Modified", http_date(st.mtime)},
                 {"ETag", etag(st.size, st.mtime)}};
  // Only partial answers name their range; e.g. "bytes=-100" on 1000 bytes sends 900-999 with
  // status 206.
  if (r->partial)
    h.push_back({"Content-Range", fmt("bytes %llu-%llu/%llu", (unsigned long long)r->first,
                                      (unsigned long long)r->last, (unsigned long long)size)});
  h.insert(h.end(), kFileSafety.begin(), kFileSafety.end());
  try {
    c.rs.begin(r->partial ? 206 : 200, h, len, true);
    in.seekg(static_cast<std::streamoff>(r->first));
    std::string buf(kCopySize, '\0');
    std::uint64_t left = len;
    // Reads at most kCopySize at a time. A file that shrinks during the copy throws before
    // finish(), leaving the answer short.
    while (left > 0) {
      in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, kCopySize)));
      std::streamsize got = in.gcount();
      if (got <= 0) throw std::runtime_error("file ended or cannot be read");
      c.rs.write(std::string_view(buf.data(), static_cast<std::size_t>(got)));
      left -= static_cast<std::uint64_t>(got);
    }
    c.rs.finish();  // a short copy closes the connection rather than end a short
                    // body
  } catch (const std::exception& e) {
    log("dav get " + n.path + ": " + e.what());
  }
}

// A presigned URL valid for kPresignExpiry seconds is fetched, and the client's Range is forwarded
// unchanged, so the bucket does the range handling.
void Dav::from_bucket(Call& c, const Node& n) const {
  std::string url;
  try {
    S3 s3 = bucket(n.provider_id);
    url = s3.presign(n.object_key, kPresignExpiry);
  } catch (const std::exception& e) {
    return send(c, 502, fmt("云端文件暂不可用：%s", e.what()));
  }
  net::ClientRequest req;
  req.url = url;
  if (auto range = c.rq.header("Range")) req.headers.push_back({"Range", *range});
  req.read_timeout = kUpstreamTimeout;
  req.max_error_body = 65536;
  // Answer headers come from the first upstream response. The type falls back to the path's, the
  // length is kept only when it parses as non-negative, and status 206 passes through while any
  // other status becomes 200.
  auto start = [&](const net::ClientResponse& up) {
    std::string type = up.header("Content-Type");
    std::string length = up.header("Content-Length");
    std::optional<std::uint64_t> len;
    if (auto v = parse_int(length); v && *v >= 0) len = static_cast<std::uint64_t>(*v);
    net::Headers h{{"Content-Type", type.empty() ? ops::_mime(n.path) : type},
                   {"Accept-Ranges", "bytes"}};
    if (std::string cr = up.header("Content-Range"); !cr.empty())
      h.push_back({"Content-Range", cr});
    h.insert(h.end(), kFileSafety.begin(), kFileSafety.end());
    // Without a length the answer can only end by closing the connection.
    c.rs.begin(up.status == 206 ? 206 : 200, h, len, len.has_value());
  };
  // The answer starts lazily, at the first body piece.
  req.sink = [&](const net::ClientResponse& up, std::string_view piece) {
    if (!c.rs.started()) start(up);
    c.rs.write(piece);
  };
  try {
    net::ClientResponse up = net::fetch(req);
    if (up.status < 200 || up.status >= 300) {
      // Upstream 403, 404 and 416 pass through; any other non-2xx status becomes 502.
      int st = up.status == 403 || up.status == 404 || up.status == 416 ? up.status : 502;
      return send(c, st, fmt("云端读取失败 (%d)", up.status));
    }
    // An empty upstream body never reached the sink, so the answer is started here.
    if (!c.rs.started()) start(up);
    c.rs.finish();
  } catch (const std::exception& e) {
    // A failure before anything was sent can still become a clean 502.
    if (!c.rs.started()) return send(c, 502, fmt("云端连接失败：%s", e.what()));
    // The body is cut short: the answer is left unfinished, so the connection
    // closes instead of a short body passing for a whole one.
    log("dav cloud " + n.path + ": " + e.what());
  }
}

// Builds one HTML page; each link's href is escaped for an attribute, and each name for text.
void Dav::listing(Call& c, const std::vector<std::string>& segs, const Node& n) {
  std::string title;
  std::string items;
  std::size_t count = 0;
  auto item = [&](const std::vector<std::string>& s, const std::string& name, bool folder) {
    items += "<li><a href=\"" + esc(href(c, s, folder), true) + "\">" + esc(name) +
             (folder ? "/" : "") + "</a></li>";
    ++count;
  };
  std::string up;
  if (n.kind == "root") {
    if (c.cloud) seed();
    title = "麦洛维 WebDAV";
    if (c.cloud)
      for (const CloudRoot& r : cloud_roots(host_.db())) item({r.name}, r.name, true);
    else
      for (const IndexRoot& r : index_roots(host_.cfg(), *host_.sys)) item({r.name}, r.name, true);
  } else {
    if (c.cloud && n.path.empty()) seed();
    title = segs.back();
    for (const Node& k : children(c, n)) item(plus(segs, k.name), k.name, k.is_dir);
    // The parent link drops the last segment; for a bucket or index folder at the top, that gives
    // the root's href.
    std::vector<std::string> parent(segs.begin(), segs.end() - 1);
    up = "<p><a href=\"" + esc(href(c, parent, true), true) + "\">↑ 上一级</a></p>";
  }
  std::string hint;
  // An empty folder gets a hint fitted to the view instead of a bare list.
  if (count == 0)
    hint = c.cloud ? "<p "
                     "class=\"hint\">"
                     "这里还没有云端文件。把文件拖进桶文件夹即可上传。</p>"
                   : "<p "
                     "class=\"hint\">"
                     "这里还没有索引记录，或该目录为空。请先在麦洛维客户端完成"
                     "扫描。</p>";
  std::string sub = c.cloud ? "麦洛维云端盘 · WebDAV" : "麦洛维只读虚拟盘 · WebDAV";
  std::string page =
      "<!doctype html><html lang=\"zh-CN\"><head><meta "
      "charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>" +
      esc(title) + " · 麦洛维</title>" + kStyle + "</head><body><main><h1>" + esc(title) +
      "</h1><p class=\"hint\">" + esc(sub) + "</p>" + up + "<ul>" + items + "</ul>" + hint +
      "</main></body></html>";
  send(c, 200, page, {}, kHtmlType);
}

}  // namespace mw::dav
