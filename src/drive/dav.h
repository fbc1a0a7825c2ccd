// Private to drive/: the WebDAV request handler. One Dav is built per server
// start from the agent, the user, the password and the token; every connection
// thread calls handle() with its request.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drive/drive.h"
#include "net/http_server.h"
#include "s3/s3.h"

namespace mw::dav {

inline constexpr const char* DAV = "/dav";
inline constexpr std::size_t kCopySize = 262144;
inline constexpr std::uint64_t kDrainLimit = 1048576;
inline constexpr std::int64_t kSeedInterval = 30;
inline constexpr std::int64_t kPresignExpiry = 900;
inline constexpr double kUpstreamTimeout = 120;
inline constexpr const char* kXmlType = "application/xml; charset=\"utf-8\"";
inline constexpr const char* kHtmlType = "text/html; charset=utf-8";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";
inline constexpr const char* kRootOnly = "根目录只读，请进入桶文件夹后再操作";

// A bucket folder at the root of the cloud view.
struct CloudRoot {
  std::string name, provider_id, label, bucket;
  std::int64_t mtime = 0;
};
// An index root of the index view: a folder name and the local directory behind
// it.
struct IndexRoot {
  std::string name, dir;
};

// A resolved resource.
struct Node {
  std::string kind = "missing";  // "root", "dir", "file", "missing"
  std::string provider_id;
  std::string path;  // local path (index view) or display path (cloud view)
  std::string name, object_key;
  bool is_dir = false, pending = false;
  std::int64_t size = 0, mtime = 0;
};

// The bucket folders, in the providers' label order.
std::vector<CloudRoot> cloud_roots(DB& db);
// The index roots of the configuration (roots, then last_roots), "我的文件"
// when none.
std::vector<IndexRoot> index_roots(const Json& cfg, Sys& sys);
// The cloud view is in force ("drive_cloud", true when absent or unreadable).
bool cloud_mode(const Json& cfg);
// The token rule: the segment is the token, or the token and one ".".
bool tokmatch(const std::string& seg, const std::string& token);

// "size-mtime" in lower-case hex between double quotes.
std::string etag(std::int64_t size, std::int64_t mtime);
// IMF-fixdate of epoch seconds.
std::string http_date(std::int64_t t);
// The path of a request target, without its query and percent-decoded. Escapes that are
// not UTF-8 become U+FFFD: a raw byte in a stored name would turn every later listing of
// its folder into XML that no client can read.
std::string request_path(const std::string& target);
// XML/HTML escape of &, <, > (and " when `quote`); control characters that XML cannot
// carry become U+FFFD.
std::string esc(const std::string& s, bool quote = false);

// One `Range` header against a file size: nullopt when not satisfiable;
// `partial` false for a whole answer.
struct Span {
  std::uint64_t first = 0, last = 0;
  bool partial = false;
  bool empty = false;  // a whole answer of an empty file
};
std::optional<Span> byte_range(const std::optional<std::string>& header, std::uint64_t size);

// A `Content-Range` header of a PUT. `present` false: no header, or one not of the form
// "bytes first-last/total" (or "/*"), which counts as absent. `beyond`: a position past
// what any file can hold, which makes the range out of bounds.
struct ContentRange {
  bool present = false, beyond = false;
  std::uint64_t first = 0, last = 0;
  std::optional<std::uint64_t> total;  // none for "*"
};
ContentRange content_range(const std::optional<std::string>& header);

// Appends one line to logs/webdav.log (rotated above 524288 bytes), the token
// masked. Never throws.
void log_request(const std::string& method, const std::string& target, int status,
                 const std::string& user_agent, const std::string& token);

class Dav {
 public:
  Dav(DriveHost host, std::string user, std::string pass, std::string token,
      std::shared_ptr<std::atomic<std::int64_t>> seeded);
  void handle(net::ServerRequest& rq, net::ServerResponse& rs);

 private:
  struct Call {
    net::ServerRequest& rq;
    net::ServerResponse& rs;
    bool tokpath = false;
    bool cloud = true;
  };
  using Extra = net::Headers;

  // ---- frame (dav.cpp) ----
  // The S3 client of a provider; AgentError with the provider's configuration
  // message.
  S3 bucket(const std::string& provider_id) const;
  bool allow(Call& c) const;
  bool basic_ok(const std::optional<std::string>& authorization) const;
  void send(Call& c, int status, const std::string& body, const Extra& extra = {},
            const std::string& type = kTextType, bool close = false) const;
  void deny(Call& c) const;
  void drain(Call& c) const;
  std::string allow_header(const Call& c) const;
  void options(Call& c) const;
  void write_denied(Call& c) const;
  void proppatch(Call& c);
  void lock(Call& c) const;
  void unlock(Call& c) const;

  // ---- tree (dav_tree.cpp) ----
  std::optional<std::vector<std::string>> parts(const std::string& target) const;
  Node at(const std::vector<std::string>& segs, bool cloud) const;
  // The node a PROPFIND or PROPPATCH names: drains the body, checks the caller, and
  // answers the refusal itself (401, 404) when there is none.
  struct Found {
    std::vector<std::string> segs;
    Node node;
  };
  std::optional<Found> found(Call& c);
  std::string href(const Call& c, const std::vector<std::string>& segs, bool folder) const;
  void seed();

  // ---- reading (dav_read.cpp) ----
  void propfind(Call& c);
  std::string prop(const Call& c, const std::vector<std::string>& segs, const Node& n) const;
  std::vector<Node> children(const Call& c, const Node& n) const;
  void get(Call& c);
  void head(Call& c);
  void listing(Call& c, const std::vector<std::string>& segs, const Node& n);
  void file(Call& c, const Node& n) const;
  void from_bucket(Call& c, const Node& n) const;
  // Size and time as a listing shows them: pending rows 0, disk files from
  // disk.
  std::pair<std::int64_t, std::int64_t> shown(const Call& c, const Node& n) const;

  // ---- writing (dav_put.cpp, dav_stage.cpp) ----
  void put(Call& c);
  void mkcol(Call& c);
  struct Target {
    int status = 0;  // 0: fine; else the refusal
    std::string message, provider_id, display;
  };
  Target target(const std::vector<std::string>* segs) const;
  std::string upload_key(const std::string& provider_id, const std::string& display) const;
  struct Piece {
    std::string provider_id, display, name, body_file, object_key;
    std::uint64_t first = 0, last = 0, total = 0;
  };
  void stage_put(Call& c, const Piece& p);
  // Empty when `bytes` more fit on the data directory's disk (or its room is unknown);
  // else why they do not.
  std::string no_room(std::uint64_t bytes) const;

  DriveHost host_;
  std::string user_, pass_, token_;
  std::shared_ptr<std::atomic<std::int64_t>> seeded_;
};

// Receives a request body (chunked or sized) into `file`, created or emptied;
// returns its size. AgentError "缺少 Content-Length", "Content-Length 无效",
// "分块长度无效" or "请求体不完整"; the transport's text for other failures.
std::uint64_t recv_body(net::ServerRequest& rq, const std::string& file);
// Removes the stage data and record of (provider, display path); failures
// ignored.
void stage_clear(const std::string& provider_id, const std::string& display);
// The stage files' common stem: tmp/drive-stage/<sha1 hex of
// "provider/display">.
std::string stage_stem(const std::string& provider_id, const std::string& display);
// Writes the whole of file `src` into the existing file `dst` from byte `at` on, in pieces.
void write_at(const std::string& src, const std::string& dst, std::uint64_t at);

}  // namespace mw::dav
