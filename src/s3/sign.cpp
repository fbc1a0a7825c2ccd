// Construction of the client from a provider record, request paths and queries,
// and AWS Signature Version 4 in its header and query (presigned) forms.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "net/http_client.h"
#include "s3/s3.h"
#include "util/crypto.h"
#include "util/home.h"
#include "util/text.h"

namespace mw {

namespace {

// A missing key, or a conf that is not an object, gives "". Any other value is turned into text by
// text_of.
std::string field(const Json& conf, const char* name) {
  if (!conf.is_object() || !conf.contains(name)) return "";
  return text_of(conf.at(name));
}

// Splits "scheme://authority/path?query#fragment" the way common URL parsers do;
// fails with the construction messages when the endpoint cannot address a bucket.
struct Endpoint {
  std::string scheme, host, path;
  std::optional<int> port;
};

Endpoint split_endpoint(const std::string& endpoint) {
  // One error value is shared by every malformed case below.
  const S3Error bad(0, "Endpoint 格式无效");
  Endpoint e;
  std::string url = endpoint;
  if (url.find("://") == std::string::npos) url = "https://" + url;
  size_t sep = url.find("://");
  e.scheme = ascii_lower(url.substr(0, sep));
  if (e.scheme != "http" && e.scheme != "https") throw bad;
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));  // query and fragment are ignored
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  e.path = slash == std::string::npos ? "" : rest.substr(slash);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);

  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) throw bad;
    e.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      // Anything after "]" other than a ":port" suffix is rejected.
      if (after[0] != ':') throw bad;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    e.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  e.host = ascii_lower(e.host);
  if (e.host.empty()) throw bad;
  if (!port.empty()) {
    // Allowing at most five digits keeps std::stoi from overflowing before the 65535 check:
    // "99999" fails and "0" passes. A trailing colon with no digits leaves the port absent.
    bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(port) > 65535)
      throw S3Error(0, "Endpoint 端口无效：" + u8cut(port, 20) + "（应为 0 到 65535 的整数）");
    e.port = std::stoi(port);
  }
  return e;
}

}  // namespace

namespace s3detail {

// Produces the basic ISO 8601 UTC form: eight date digits, "T", six time digits, "Z". Its first
// eight characters serve as the scope day.
std::string amz_date(std::int64_t t) { return utc_time(t, "%Y%m%dT%H%M%SZ"); }

}  // namespace s3detail

// Checks run in the order endpoint, bucket, keys, so the first empty one is the error reported.
// Null send and clock arguments fall back to net::fetch and mw::now.
S3::S3(const Json& conf, Sender send, Clock clock)
    : send_(send ? std::move(send) : Sender(net::fetch)),
      clock_(clock ? std::move(clock) : Clock([] { return mw::now(); })) {
  std::string endpoint = trim(field(conf, "endpoint"));
  if (endpoint.empty()) throw S3Error(0, "对象存储 Endpoint 为空");
  Endpoint e = split_endpoint(endpoint);
  bucket_ = trim(field(conf, "bucket"));
  if (bucket_.empty()) throw S3Error(0, "Bucket 为空");
  ak_ = field(conf, "access_key");
  sk_ = field(conf, "secret_key");
  if (ak_.empty() || sk_.empty()) throw S3Error(0, "AccessKey / SecretKey 未填写");

  scheme_ = e.scheme;
  host_ = e.host;
  port_ = e.port;
  base_ = e.path;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  region_ = trim(field(conf, "region"));
  if (region_.empty()) region_ = "us-east-1";
  // A present, non-null style is taken as text whatever its JSON type; otherwise "path" is used.
  style_ = conf.is_object() && conf.contains("style") && !conf["style"].is_null()
               ? text_of(conf["style"])
               : "path";
  // An IPv6 literal needs its brackets back once a port follows it.
  std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  // netloc_ is both the Host header sent by _send and the host value signed by _sign and presign.
  // It is prefixed with the bucket when virtual_style() holds.
  netloc_ = virtual_style() ? bucket_ + "." + h : h;
  // HTTP clients leave the scheme's own port out of the Host header they send, so a
  // signed "host:443" would never match; that port counts as absent, as port 0 does.
  const int default_port = scheme_ == "https" ? 443 : 80;
  // For example, https with port 443 or 0 adds nothing, while http with port 9000 adds ":9000".
  if (port_ && *port_ != 0 && *port_ != default_port) netloc_ += ":" + std::to_string(*port_);

  if (conf.is_object() && conf.contains("timeout")) {
    const Json& t = conf["timeout"];
    // Held to a sane range before the conversion: a huge or negative value from a
    // request body must not overflow the int.
    auto sane = [](double v) { return static_cast<int>(std::clamp(v, 1.0, 86400.0)); };
    if (t.is_number()) {
      double v = t.get<double>();
      if (std::isfinite(v)) timeout_ = sane(v);
    } else if (t.is_string()) {
      // A string must parse as an integer. A string that does not parse, a non-finite number or
      // any other type keeps the default timeout_.
      if (auto n = parse_int(t.get<std::string>())) timeout_ = sane(static_cast<double>(*n));
    }
  }
}

std::string S3::_q(std::string_view v) { return net::url_encode(v); }

// Each slash-separated segment goes through _q on its own and the slashes are kept literal, so
// "a/b c" stays two segments and "a//b" keeps its empty middle segment.
std::string S3::_key(std::string_view key) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    out += _q(key.substr(start,
                         slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Virtual style gives base_ plus the key, or base_ + "/" for the bucket itself. Path style puts
// the encoded bucket first, as "/base/bucket/dir/x".
std::string S3::_path(const std::optional<std::string>& key) const {
  if (virtual_style()) return key ? base_ + "/" + _key(*key) : base_ + "/";
  std::string p = base_ + "/" + _q(bucket_);
  return key ? p + "/" + _key(*key) : p;
}

std::string S3::_query(Pairs pairs) {
  // Pairs are sorted by name, then value, on their raw text before encoding. The same string then
  // serves as the URL query and as the signed canonical query.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += _q(name) + "=" + _q(value);
  }
  return out;
}

S3::Url S3::_url(const std::optional<std::string>& key, const Pairs& pairs) const {
  Url u;
  u.path = _path(key);
  u.query = _query(pairs);
  u.url = scheme_ + "://" + netloc_ + u.path;
  if (!u.query.empty()) u.url += "?" + u.query;
  return u;
}

std::string S3::_hm(std::string_view key, std::string_view text) { return hmac_sha256(key, text); }

std::string S3::scope(const std::string& day) const {
  return day + "/" + region_ + "/s3/aws4_request";
}

std::string S3::signature(const std::string& day, const std::string& date,
                          const std::string& canonical) const {
  // The string to sign binds the timestamp, the scope and the SHA-256 hex of the canonical
  // request. The key below is an HMAC chain that starts from "AWS4" plus the secret and runs over
  // day, region, "s3" and "aws4_request".
  std::string to_sign =
      "AWS4-HMAC-SHA256\n" + date + "\n" + scope(day) + "\n" + sha256_hex(canonical);
  std::string k = _hm("AWS4" + sk_, day);
  k = _hm(k, region_);
  k = _hm(k, "s3");
  k = _hm(k, "aws4_request");
  return hex(_hm(k, to_sign));
}

S3::Signed S3::_sign(const std::string& method, const std::string& path, const std::string& query,
                     const std::string& body_hash, std::optional<std::int64_t> time,
                     const net::Headers& headers) const {
  Signed s;
  s.date = s3detail::amz_date(time ? *time : clock_());
  std::string day = s.date.substr(0, 8);
  s.headers["host"] = netloc_;
  s.headers["x-amz-content-sha256"] = body_hash;
  s.headers["x-amz-date"] = s.date;
  // Caller headers are lower-cased and trimmed, and they override the defaults of the same name,
  // including host.
  for (const auto& [name, value] : headers) s.headers[ascii_lower(name)] = trim(value);

  std::string canonical_headers, signed_names;
  for (const auto& [name, value] : s.headers) {  // std::map keeps code-point order
    // Only host, x-amz-* headers, content-type and content-md5 are signed; every other header
    // stays out of the signature and out of SignedHeaders.
    bool sign = name == "host" || name.rfind("x-amz-", 0) == 0 || name == "content-type" ||
                name == "content-md5";
    if (!sign) continue;
    canonical_headers += name + ":" + value + "\n";
    if (!signed_names.empty()) signed_names += ';';
    signed_names += name;
  }
  // An empty path is signed as "/". The canonical headers already end with a newline, so the extra
  // "\n" leaves the blank line SigV4 expects.
  std::string canonical = method + "\n" + (path.empty() ? "/" : path) + "\n" + query + "\n" +
                          canonical_headers + "\n" + signed_names + "\n" + body_hash;
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + ak_ + "/" + scope(day) +
                    ", SignedHeaders=" + signed_names +
                    ", Signature=" + signature(day, s.date, canonical);
  return s;
}

std::string S3::presign(const std::string& key, std::int64_t expires,
                        const std::string& disposition, const std::string& content_type) const {
  // The lifetime is held between 60 seconds and 604800 seconds (seven days).
  expires = std::clamp<std::int64_t>(expires, 60, 604800);
  std::string date = s3detail::amz_date(clock_());
  std::string day = date.substr(0, 8);
  Pairs pairs = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                 {"X-Amz-Credential", ak_ + "/" + scope(day)},
                 {"X-Amz-Date", date},
                 {"X-Amz-Expires", std::to_string(expires)},
                 {"X-Amz-SignedHeaders", "host"}};
  // Response overrides are added only when non-empty; they are then sorted and signed with the
  // rest of the query.
  if (!disposition.empty()) pairs.emplace_back("response-content-disposition", disposition);
  if (!content_type.empty()) pairs.emplace_back("response-content-type", content_type);
  std::string path = _path(key);
  std::string query = _query(pairs);
  std::string canonical =
      "GET\n" + path + "\n" + query + "\nhost:" + netloc_ + "\n\nhost\nUNSIGNED-PAYLOAD";
  return scheme_ + "://" + netloc_ + path + "?" + query +
         "&X-Amz-Signature=" + signature(day, date, canonical);
}

}  // namespace mw
