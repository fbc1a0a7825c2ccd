/*
 * Implements the service client: each endpoint method builds a JSON body and passes it to call,
 * which sends one request through net::fetch and hands the status and body to detail::reply_of,
 * which returns the reply object or throws ApiError. Failures before any answer arrives become
 * ApiError with code 0. login and register_ store the reply's token, which every later call sends
 * as a bearer header. route_id makes ids safe to splice into route paths.
 */
#include "remote/api.h"

#include <utility>

#include "net/http_client.h"
#include "remote/reply.h"
#include "util/home.h"

namespace mw::remote {

namespace {

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The text of a reply's "error" when it has a non-empty one.
std::string error_text(const Json& obj) {
  auto it = obj.find("error");
  if (it == obj.end()) return "";
  return text_of(*it);
}

// A field of a record as the caller has it, or `def` when the record lacks it.
Json field(const Json& rec, const char* name, Json def = nullptr) {
  // A present value is returned as is, even null: field(p, "quota_bytes", 0) yields 0 only when
  // the key is absent.
  auto it = rec.find(name);
  return it == rec.end() ? std::move(def) : *it;
}

// The body of an error reply as an object; anything else counts as {}.
Json error_body(const std::string& bytes) {
  // Parse failures are swallowed so an HTML page or an empty body still produces an ApiError
  // carrying the status.
  try {
    Json v = parse_json(bytes);
    if (v.is_object()) return v;
  } catch (const std::exception&) {
  }
  return Json::object();
}

}  // namespace

namespace detail {

Json reply_of(int status, const std::string& body) {
  // The status is checked before the body is trusted: a 404 whose body has no "error" gives a
  // message built from the status and leaves data as {}.
  if (status < 200 || status >= 300) {
    Json obj = error_body(body);
    std::string msg = error_text(obj);
    if (msg.empty()) msg = "请求失败 (" + std::to_string(status) + ")";
    throw ApiError(status, msg, std::move(obj));
  }

  Json obj;
  try {
    // A 2xx body that cannot be parsed is reported as 502: an answer came, but it is unusable.
    obj = parse_json(body);
  } catch (const std::exception&) {
    throw ApiError(502, "服务器返回了无法解析的数据");
  }
  if (!obj.is_object()) throw ApiError(502, "服务器返回格式错误");
  auto ok = obj.find("ok");
  // Only the JSON boolean true passes; a missing "ok", a string "true" or the number 1 all throw
  // 500 with the whole reply as data.
  if (ok == obj.end() || !(ok->is_boolean() && ok->get<bool>())) {
    std::string msg = error_text(obj);
    if (msg.empty()) msg = "请求失败";
    throw ApiError(500, msg, std::move(obj));
  }
  return obj;
}

}  // namespace detail

std::string route_id(const std::string& id) {
  // "." and ".." would be taken as dot segments and resolved away before sending
  // (DELETE /api/providers/.. would reach /api/), so their dots go encoded.
  if (id == "." || id == "..") return id == "." ? "%2E" : "%2E%2E";
  return net::url_encode(id);
}

// base is trimmed here, but call trims it again because base is a public field that may be
// reassigned later.
Api::Api(std::string base_, std::string token_, std::string did_, Sys& sys)
    : base(strip_slashes(std::move(base_))),
      token(std::move(token_)),
      did(std::move(did_)),
      sys_(&sys) {}

Json Api::call(const std::string& method, const std::string& route,
               const std::optional<Json>& body, std::optional<double> timeout_s) const {
  // An empty or all-slash base fails before any network use, with code 0 like other failures where
  // no answer arrived.
  if (strip_slashes(base).empty()) throw ApiError(0, "尚未连接服务器");
  net::ClientRequest req;
  req.method = method;
  req.url = strip_slashes(base) + route;
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", ua(*sys_));
  if (body) {
    req.body = dump(*body);
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  }
  // With no token the header is left out, which lets the login, register and code routes work
  // while logged out.
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  // A per-call timeout_s overrides the timeout field and serves as both the connect and the read
  // limit.
  double t = timeout_s.value_or(timeout);
  req.connect_timeout = t;
  req.read_timeout = t;
  req.max_body = kMaxReply;
  req.max_error_body = kMaxErrorReply;
  // A redirect could carry the bearer token to another host; the service never needs one.
  req.follow_redirects = false;

  net::ClientResponse res;
  try {
    res = net::fetch(req);
  } catch (const net::TransportError& e) {
    // Connect and TLS failures carry no data; every other failure records the request URL in
    // data["url"].
    if (e.kind == net::TransportError::Kind::Connect || e.kind == net::TransportError::Kind::Tls)
      throw ApiError(0, std::string("无法连接服务器：") + e.what());
    throw ApiError(0, std::string("网络请求失败：") + e.what(), Json{{"url", req.url}});
  } catch (const std::exception& e) {
    throw ApiError(0, std::string("网络请求失败：") + e.what(), Json{{"url", req.url}});
  }

  return detail::reply_of(res.status, res.body);
}

Json Api::login(const std::string& email, const std::string& password, const Json& device) {
  Json r = call("POST", "/api/auth/login",
                Json{{"email", email}, {"password", password}, {"device", device}});
  // token changes only after call returns, so a failed login throws and keeps the previous token.
  token = text_of(field(r, "token"));
  return r;
}

Json Api::register_(const std::string& email, const std::string& password,
                    const std::string& name, const Json& device, const std::string& code) {
  Json r = call("POST", "/api/auth/register",
                Json{{"email", email},
                     {"password", password},
                     {"name", name},
                     {"device", device},
                     {"code", code}});
  token = text_of(field(r, "token"));
  return r;
}

Json Api::send_code(const std::string& email) const {
  return call("POST", "/api/auth/register/code", Json{{"email", email}});
}

Json Api::ping(const std::string& name, const std::string& os) const {
  return call("POST", "/api/device/ping", Json{{"name", name}, {"os", os}});
}

Json Api::tasks() const {
  Json r = call("GET", "/api/agent/tasks");
  // A missing "tasks" field or any non-array value becomes an empty array.
  Json list = field(r, "tasks");
  return list.is_array() ? list : Json::array();
}

Json Api::done(const std::string& id, const Json& result, const std::string& error) const {
  // A null result is sent as {}; a non-empty error both sets status to "failed" and is sent as the
  // error text.
  return call("POST", "/api/tasks/" + route_id(id) + "/done",
              Json{{"status", error.empty() ? "done" : "failed"},
                   {"result", result.is_null() ? Json::object() : result},
                   {"error", error}});
}

Json Api::begin() const {
  return call("POST", "/api/sync/begin", Json{{"device_id", did}});
}

Json Api::push(const std::string& sync_id, const Json& entries) const {
  return call("POST", "/api/sync/entries",
              Json{{"device_id", did}, {"sync_id", sync_id}, {"entries", entries}}, 60);
}

Json Api::finish(const std::string& sync_id, const Json& roots) const {
  return call("POST", "/api/sync/finish",
              Json{{"device_id", did}, {"sync_id", sync_id}, {"roots", roots}}, 60);
}

Json Api::cloud(const std::string& path, const std::string& provider_id,
                const std::string& object_key, const std::string& link, std::int64_t link_exp,
                bool archived) const {
  // archived goes as 1 or 0, not as a JSON boolean.
  return call("POST", "/api/files/cloud",
              Json{{"device_id", did},
                   {"path", path},
                   {"provider_id", provider_id},
                   {"object_key", object_key},
                   {"link", link},
                   {"link_exp", link_exp},
                   {"archived", archived ? 1 : 0}});
}

Json Api::put_provider(const Json& p) const {
  // Built field by field from a fixed list: whatever else the record holds (keys in
  // any form, the addressing style) never leaves the agent.
  Json body = Json::object();
  // Listed fields the record lacks are sent as null, while the quota, usage, expiry, renewal and
  // enabled fields below get defaults.
  for (const char* name : {"id", "code", "label", "endpoint", "region", "bucket"})
    body[name] = field(p, name);
  body["quota_bytes"] = field(p, "quota_bytes", 0);
  body["used_bytes"] = field(p, "used_bytes", 0);
  body["expires_at"] = field(p, "expires_at", 0);
  body["renew_url"] = field(p, "renew_url", "");
  body["enabled"] = field(p, "enabled", true);
  return call("POST", "/api/providers", body);
}

Json Api::del_provider(const std::string& id) const {
  return call("DELETE", "/api/providers/" + route_id(id));
}

Json Api::put_stitch(const Json& s) const {
  // A stitch without providers or strategy is sent with an empty list and "round_robin".
  return call("POST", "/api/stitches",
              Json{{"id", field(s, "id")},
                   {"name", field(s, "name")},
                   {"providers", field(s, "providers", Json::array())},
                   {"strategy", field(s, "strategy", "round_robin")}});
}

Json Api::del_stitch(const std::string& id) const {
  return call("DELETE", "/api/stitches/" + route_id(id));
}

Json Api::log(const std::string& id, const std::string& provider_id, const std::string& op,
              std::int64_t count, const Json& detail) const {
  return call("POST", "/api/logs",
              Json{{"id", id},
                   {"provider_id", provider_id},
                   {"op", op},
                   {"count", count},
                   {"detail", detail},
                   {"created_at", now()}});
}

}  // namespace mw::remote
