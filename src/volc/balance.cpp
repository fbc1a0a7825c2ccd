// The QueryBalanceAcct call: signing, the request and the reading of its answer.
#include <cstdlib>
#include <ctime>

#include "net/http_client.h"
#include "util/crypto.h"
#include "util/home.h"
#include "util/text.h"
#include "volc/volc.h"

namespace mw::volc {

namespace {

// Caps both the success body and the error body the client reads, at 1 MiB.
constexpr std::size_t kAnswerLimit = 1048576;
// Applied to both the connect and the read timeout.
constexpr double kTimeout = 20;

std::string utc(std::int64_t t, const char* fmt) { return utc_time(t, fmt); }


// The answer's ResponseMetadata.Error member, or null.
Json error_of(const Json& answer) {
  // Any other shape, including a non-object answer, gives null, which empty_value counts as no
  // error.
  if (!answer.is_object()) return nullptr;
  auto meta = answer.find("ResponseMetadata");
  if (meta == answer.end() || !meta->is_object()) return nullptr;
  auto err = meta->find("Error");
  return err == meta->end() ? Json(nullptr) : *err;
}

// Null, {}, [], "", false and 0 all mean no error, so an answer carrying an empty Error member
// still succeeds.
bool empty_value(const Json& v) {
  return v.is_null() || (v.is_object() && v.empty()) || (v.is_array() && v.empty()) ||
         (v.is_string() && v.get<std::string>().empty()) || (v.is_boolean() && !v.get<bool>()) ||
         (v.is_number() && v.get<double>() == 0);
}

}  // namespace

const std::string& host() {
  // An empty MW_VOLC_HOST falls back to the default, the same as an unset one.
  static const std::string h = [] {
    const char* env = std::getenv("MW_VOLC_HOST");
    return std::string(env && *env ? env : "open.volcengineapi.com");
  }();
  return h;
}

Signed _sign(const std::string& ak, const std::string& sk, const std::string& method,
             const std::string& path, const std::string& query, std::string_view body,
             std::int64_t time, const std::string& host_name) {
  Signed s;
  s.date = utc(time, "%Y%m%dT%H%M%SZ");
  std::string day = utc(time, "%Y%m%d");
  // Canonical request: only host and x-date are signed, the body enters as its SHA-256 hex, and
  // the blank line closes the header block.
  std::string canonical = method + "\n" + path + "\n" + query + "\nhost:" + host_name +
                          "\nx-date:" + s.date + "\n\nhost;x-date\n" + sha256_hex(body);
  std::string scope = day + "/" + REGION + "/" + SERVICE + "/request";
  std::string to_sign = "HMAC-SHA256\n" + s.date + "\n" + scope + "\n" + sha256_hex(canonical);
  // The signing key is chained HMAC over day, region, service and the literal "request", so it is
  // bound to that day and scope.
  std::string k = hmac_sha256(sk, day);
  k = hmac_sha256(k, REGION);
  k = hmac_sha256(k, SERVICE);
  k = hmac_sha256(k, "request");
  // Only the final signature is hex; the intermediate keys stay raw bytes.
  s.authorization = "HMAC-SHA256 Credential=" + ak + "/" + scope +
                    ", SignedHeaders=host;x-date, Signature=" + hex(hmac_sha256(k, to_sign));
  return s;
}

VolcError _error(int status, std::string_view raw) {
  std::string msg, code;
  Json answer;
  bool parsed = false;
  try {
    answer = parse_json(raw);
    // A JSON answer that is not an object is treated like unparseable text.
    parsed = answer.is_object();
  } catch (const std::exception&) {
  }
  if (parsed) {
    Json err = error_of(answer);
    if (err.is_object()) {
      if (err.contains("Message")) msg = text_of(err["Message"]);
      if (err.contains("Code")) code = text_of(err["Code"]);
    }
  } else {
    // Unparsed text is quoted as at most 300 code points, with invalid UTF-8 replaced so the
    // message stays valid text.
    msg = u8cut(u8replace(raw), 300);
  }
  // A 403 always gets a fixed message about the missing billing permission, whatever the service
  // said; the service's code is kept when present.
  if (status == 403)
    return VolcError(403,
                     "权限不足（403）：当前 AccessKey 没有费用中心查询余额的权限。请在火山引擎「访问控制 IAM」中给子账号授予 "
                     "QueryBalanceAcct（billing）权限，或改用主账号密钥。",
                     code.empty() ? "AccessDenied" : code);
  // Fallback when the answer carried no message.
  if (msg.empty()) msg = "火山引擎请求失败（" + std::to_string(status) + "）";
  return VolcError(status, msg, code);
}

Json query_balance(const std::string& ak, const std::string& sk) {
  // Rejected before any network use, with status 0 and code MissingKey.
  if (ak.empty() || sk.empty())
    throw VolcError(0, "请先填写火山引擎的 AccessKey 与 SecretKey", "MissingKey");
  const std::string query = std::string("Action=QueryBalanceAcct&Version=") + VERSION_API;
  // The signature covers an empty body and the same query string that goes into the URL; the two
  // must match byte for byte.
  Signed s = _sign(ak, sk, "GET", "/", query, "", mw::now());

  net::ClientRequest req;
  req.method = "GET";
  req.url = "https://" + host() + "/?" + query;
  // Host and X-Date must equal what was signed; host() and s.date supply both sides.
  req.headers = {{"Host", host()},
                 {"X-Date", s.date},
                 {"Authorization", s.authorization},
                 {"Accept", "application/json"},
                 {"User-Agent", std::string("Marrowick-Agent/") + MW_VERSION}};
  req.connect_timeout = req.read_timeout = kTimeout;
  req.max_body = req.max_error_body = kAnswerLimit;

  net::ClientResponse r;
  try {
    r = net::fetch(req);
  } catch (const net::TransportError& e) {
    // Connection and TLS failures get their own message and other transport errors a general one;
    // both carry status 0.
    if (e.kind == net::TransportError::Kind::Connect || e.kind == net::TransportError::Kind::Tls)
      throw VolcError(0, std::string("无法连接火山引擎费用中心：") + e.what());
    throw VolcError(0, std::string("火山引擎余额查询失败：") + e.what());
  }
  if (r.status < 200 || r.status >= 300) throw _error(r.status, r.body);

  Json answer;
  try {
    answer = parse_json(r.body);
  } catch (const std::exception&) {
    throw VolcError(0, "余额响应解析失败");
  }
  if (!answer.is_object()) throw VolcError(0, "余额响应解析失败");
  // A 2xx answer can still carry an error; _error re-reads the body to take its message and code.
  if (!empty_value(error_of(answer))) throw _error(200, r.body);
  auto result = answer.find("Result");
  if (result == answer.end() || !result->is_object() || result->empty())
    throw VolcError(0, "余额响应为空");

  Json out = Json::object();
  // A missing field becomes "" rather than being left out, so callers always find every name of
  // FIELDS.
  for (const char* name : FIELDS) out[name] = result->contains(name) ? (*result)[name] : Json("");
  out["ok"] = true;
  return out;
}

}  // namespace mw::volc
