/*
 * Serves a WebDAV view of the drive. handle reads cloud mode from the config and checks whether
 * the first path segment carries the access token, then dispatches by method. options,
 * write_denied, found, lock and unlock first drain a small request body, then check access through
 * allow, which accepts matching Basic credentials or a token path. Replies go through send, which
 * adds the DAV headers and logs each request. With cloud mode off, LOCK, UNLOCK, PUT and MKCOL are
 * refused the same way as DELETE, MOVE, COPY and POST, and Allow lists only the read methods.
 */
#include "drive/dav.h"

#include "ops/ops.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

namespace mw::dav {

namespace {

// The read methods are always listed; allow_header appends the write methods only in cloud mode.
const char* const kReadAllow = "OPTIONS, GET, HEAD, PROPFIND, PROPPATCH";
const char* const kWriteAllow = ", PUT, MKCOL, LOCK, UNLOCK";

// Lenient Base64: characters outside the alphabet are skipped, as browsers and
// the Windows client never send them but hand-made headers sometimes do.
std::optional<std::string> b64_lenient(std::string_view s) {
  std::string clean;
  for (char ch : s)
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/' || ch == '=')
      clean += ch;
  try {
    return b64_decode(clean);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// A segment matches the token exactly or with one trailing dot: token "abc" matches "abc" and
// "abc." but not "abc..". An empty token or segment never matches, so an empty token opens no
// path.
bool tokmatch(const std::string& seg, const std::string& token) {
  if (token.empty() || seg.empty()) return false;
  if (secure_equal(seg, token)) return true;
  return seg.back() == '.' && secure_equal(seg.substr(0, seg.size() - 1), token);
}

// A missing or null drive_cloud means on, and any exception while reading it also gives on.
bool cloud_mode(const Json& cfg) {
  try {
    auto it = cfg.find("drive_cloud");
    if (it == cfg.end() || it->is_null()) return true;
    return truthy(*it);
  } catch (const std::exception&) {
    return true;
  }
}

Dav::Dav(DriveHost host, std::string user, std::string pass, std::string token,
         std::shared_ptr<std::atomic<std::int64_t>> seeded)
    : host_(std::move(host)),
      user_(std::move(user)),
      pass_(std::move(pass)),
      token_(std::move(token)),
      seeded_(std::move(seeded)) {}

// The host given to ops::_s3 has an api getter that yields an empty pointer and no roots. Only the
// index, system and config come from the drive host.
S3 Dav::bucket(const std::string& provider_id) const {
  ops::Host oh{
      host_.db(), *host_.sys, [] { return std::shared_ptr<remote::Api>(); }, host_.cfg, {}};
  return ops::_s3(oh, provider_id);
}

void Dav::handle(net::ServerRequest& rq, net::ServerResponse& rs) {
  Call c{rq, rs};
  // Cloud mode is read once per request, so a config change applies from the next request on.
  c.cloud = cloud_mode(host_.cfg());
  // Any failure while parsing the target leaves the token path off. The request can still pass
  // with Basic credentials.
  try {
    std::string p = request_path(rq.target());
    if (p.rfind(std::string(DAV) + "/", 0) == 0) {
      std::string rest = p.substr(4);
      std::size_t a = rest.find_first_not_of('/');
      rest = a == std::string::npos ? "" : rest.substr(a);
      // Only the first segment after the DAV prefix and its leading slashes is compared with the
      // token.
      c.tokpath = tokmatch(rest.substr(0, rest.find('/')), token_);
    }
  } catch (const std::exception&) {
    c.tokpath = false;
  }
  const std::string& m = rq.method();
  if (m == "OPTIONS") return options(c);
  if (m == "PROPFIND") return propfind(c);
  if (m == "PROPPATCH") return proppatch(c);
  if (m == "GET") return get(c);
  if (m == "HEAD") return head(c);
  if (m == "LOCK") return c.cloud ? lock(c) : write_denied(c);
  if (m == "UNLOCK") return c.cloud ? unlock(c) : write_denied(c);
  if (m == "PUT") return c.cloud ? put(c) : write_denied(c);
  if (m == "MKCOL") return c.cloud ? mkcol(c) : write_denied(c);
  if (m == "DELETE" || m == "MOVE" || m == "COPY" || m == "POST") return write_denied(c);
  // Any method not listed above gets 501.
  rs.send(501, {{"Content-Type", kTextType}}, "Not Implemented", true);
}

// Expects "Basic " followed by Base64 of user:pass. The split is at the first colon, so a password
// may contain colons but a user name may not. Decoded text that isn't valid UTF-8 is refused.
bool Dav::basic_ok(const std::optional<std::string>& authorization) const {
  if (!authorization || authorization->rfind("Basic ", 0) != 0) return false;
  std::optional<std::string> raw = b64_lenient(std::string_view(*authorization).substr(6));
  if (!raw || !valid_utf8(*raw)) return false;
  std::size_t colon = raw->find(':');
  if (colon == std::string::npos) return false;
  // Both halves are compared whatever the first gives, so timing tells nothing.
  bool u = secure_equal(raw->substr(0, colon), user_);
  bool p = secure_equal(raw->substr(colon + 1), pass_);
  return u && p;
}

bool Dav::allow(Call& c) const {
  if (basic_ok(c.rq.header("Authorization"))) return true;
  return c.tokpath;
}

void Dav::send(Call& c, int status, const std::string& body, const Extra& extra,
               const std::string& type, bool close) const {
  net::Headers h{{"Content-Type", type},
                 {"Content-Length", std::to_string(body.size())},
                 {"DAV", "1"},
                 {"MS-Author-Via", "DAV"}};
  h.insert(h.end(), extra.begin(), extra.end());
  try {
    c.rs.send(status, h, body, !close);
  } catch (const net::ConnectionLost&) {
    // The client left; the line below still records what it was answered.
  }
  log_request(c.rq.method(), c.rq.target(), status, c.rq.header("User-Agent").value_or(""), token_);
}

// Answers 401 with a Basic challenge and closes the connection after it.
void Dav::deny(Call& c) const {
  send(c, 401, "Marrowick",
       {{"WWW-Authenticate", "Basic realm=\"Marrowick\""}, {"Connection", "close"}}, kTextType,
       true);
}

// Reads and discards a body of 1 to kDrainLimit bytes, so a kept-alive connection is left at the
// next request. A body of unknown length, or one over the limit, is left unread.
void Dav::drain(Call& c) const {
  std::optional<std::uint64_t> len = c.rq.content_length();
  if (!len || *len < 1 || *len > kDrainLimit) return;
  try {
    char buf[16384];
    std::uint64_t left = *len;
    while (left > 0) {
      // A read of 0 bytes means the client sent less than it announced, and the loop stops instead
      // of spinning.
      std::size_t n = c.rq.read_body(buf, std::min<std::uint64_t>(left, sizeof buf));
      if (n == 0) break;
      left -= n;
    }
  } catch (const std::exception&) {
    // A broken body closes the connection after the answer; the answer stays
    // the same.
  }
}

std::string Dav::allow_header(const Call& c) const {
  return std::string(kReadAllow) + (c.cloud ? kWriteAllow : "");
}

// Answers 200 with Allow whether or not access is granted; without access the connection is closed
// after the answer.
void Dav::options(Call& c) const {
  drain(c);
  bool ok = allow(c);
  send(c, 200, "", {{"Allow", allow_header(c)}}, kTextType, !ok);
}

// Access is checked before the refusal, so a client without access gets 401 and only an allowed
// one gets 405.
void Dav::write_denied(Call& c) const {
  drain(c);
  if (!allow(c)) return deny(c);
  send(c, 405, "operation not supported", {{"Allow", allow_header(c)}});
}

// Common front for handlers that need a node: drain, check access, then resolve the segments in
// the current mode. When it returns empty, the client has already been answered.
std::optional<Dav::Found> Dav::found(Call& c) {
  drain(c);
  if (!allow(c)) {
    deny(c);
    return std::nullopt;
  }
  auto segs = parts(c.rq.target());
  Node n = segs ? at(*segs, c.cloud) : Node{};
  if (!segs || n.kind == "missing") {
    send(c, 404, "Not Found");
    return std::nullopt;
  }
  return Found{std::move(*segs), std::move(n)};
}

void Dav::proppatch(Call& c) {
  auto f = found(c);
  if (!f) return;
  const auto& segs = f->segs;
  const Node& n = f->node;
  // Anything other than a file is given a folder href.
  bool folder = n.kind != "file";
  // No property is stored. The empty prop with status 200 reports the patch as applied.
  send(c, 207,
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus "
       "xmlns:D=\"DAV:\"><D:response>"
       "<D:href>" +
           esc(href(c, segs, folder)) +
           "</D:href><D:propstat><D:prop/>"
           "<D:status>HTTP/1.1 200 "
           "OK</D:status></D:propstat></D:response></D:multistatus>",
       {}, kXmlType);
}

void Dav::lock(Call& c) const {
  drain(c);
  if (!allow(c)) return deny(c);
  // Nothing is recorded here. Each LOCK gets a fresh random token in a fixed body describing an
  // exclusive write lock of infinite depth and one hour.
  std::string tok = "opaquelocktoken:" + random_hex(8);
  send(c, 200,
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:prop "
       "xmlns:D=\"DAV:\"><D:lockdiscovery>"
       "<D:activelock><D:locktype><D:write/></"
       "D:locktype><D:lockscope><D:exclusive/>"
       "</D:lockscope><D:depth>infinity</D:depth><D:timeout>Second-3600</"
       "D:timeout>"
       "<D:locktoken><D:href>" +
           tok +
           "</D:href></D:locktoken></D:activelock>"
           "</D:lockdiscovery></D:prop>",
       {{"Lock-Token", "<" + tok + ">"}}, kXmlType);
}

void Dav::unlock(Call& c) const {
  drain(c);
  if (!allow(c)) return deny(c);
  // The lock token is not checked; once access is allowed, the answer is always 204.
  send(c, 204, "");
}

}  // namespace mw::dav
