// The request sender: signs one request, sends it, and turns every failure into an
// S3Error with the message the user will read.
#include "s3/s3.h"
#include "s3/xml.h"
#include "util/crypto.h"
#include "util/fspath.h"
#include "util/text.h"

namespace mw {

namespace s3detail {

// Declarations are refused before pugixml sees the bytes, by searching an upper-cased copy so that
// "<!doctype" matches too; the original bytes are then parsed. Bad syntax, or a document with no
// root element, throws std::runtime_error, which _send catches together with UnsafeXml.
std::unique_ptr<pugi::xml_document> parse_xml(std::string_view raw) {
  std::string upper(raw);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (upper.find("<!DOCTYPE") != std::string::npos || upper.find("<!ENTITY") != std::string::npos)
    throw UnsafeXml();
  auto doc = std::make_unique<pugi::xml_document>();
  // parse_default leaves out declarations and keeps only the predefined entities.
  pugi::xml_parse_result r = doc->load_buffer(raw.data(), raw.size(), pugi::parse_default);
  if (!r || !doc->document_element()) throw std::runtime_error("malformed xml");
  return doc;
}

// Cuts after the last colon, so "s3:Code" gives "Code" and a name without a colon comes back
// whole. The view points into the node's name, so it is valid only while the document lives.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

ErrorFields error_fields(const pugi::xml_document& doc) {
  ErrorFields f;
  each_element(doc, [&](const pugi::xml_node& n) {
    std::string_view name = local_name(n);
    // A later element of the same name overwrites an earlier one, at any depth.
    if (name == "Message") f.msg = n.child_value();
    if (name == "Code") f.code = n.child_value();
  });
  return f;
}

}  // namespace s3detail

// The first header that matches without regard to case wins, and an absent header and an empty one
// both give "".
std::string S3::header(const net::Headers& h, std::string_view name) {
  std::string want = ascii_lower(name);
  for (const auto& [k, v] : h)
    if (ascii_lower(k) == want) return v;
  return "";
}

// Whitespace is trimmed before the quotes are stripped, so ` "abc" ` gives abc. A value made only
// of quotes gives "".
std::string S3::_etag(std::string_view s) {
  std::string t = trim(s);
  size_t a = t.find_first_not_of('"');
  if (a == std::string::npos) return "";
  return t.substr(a, t.find_last_not_of('"') - a + 1);
}

std::string S3::_denied(const std::string& msg, const std::string& code) {
  // Code and message are searched together, lower-cased. For example, code SignatureDoesNotMatch
  // contains "signature" and selects the key-and-signature message; anything else gets the
  // permission message. Both end with the store's original text.
  std::string probe = lower(code + " " + msg);
  for (const char* word : {"signature", "accesskey", "credential"})
    if (probe.find(word) != std::string::npos)
      return "密钥或签名不匹配：请核对 AccessKey / SecretKey、Endpoint 与 Region。原始信息：" + msg;
  // The message stays one literal, as users and logs see it.
  // clang-format off
  return "权限不足（403）：当前密钥不能操作这个 Bucket。请确认子账号已获得该 Bucket 的列出、读取与写入权限。原始信息：" + msg;
  // clang-format on
}

namespace {

// Adds or replaces a header; names compare without case, so one name is one header.
void put_header(net::Headers& h, const std::string& name, const std::string& value) {
  std::string want = ascii_lower(name);
  for (auto& [k, v] : h) {
    if (ascii_lower(k) == want) {
      v = value;
      return;
    }
  }
  h.emplace_back(name, value);
}

}  // namespace

S3::Response S3::_send(const std::string& method, const std::optional<std::string>& key,
                       const Pairs& query, const Payload& data, const net::Headers& headers,
                       double timeout, bool want_headers, std::size_t max_body) const {
  Url u = _url(key, query);
  bool from_file = !data.file.empty();
  std::uint64_t length = from_file ? data.length : data.bytes.size();
  // A hash supplied by the caller is used as it is. Otherwise the body is hashed here, and for a
  // file body only the range from offset to offset + length is read.
  std::string body_hash = !data.hash.empty() ? data.hash
                          : from_file ? sha256_file_hex(fs_path(data.file), data.offset, static_cast<std::int64_t>(data.length))
                                      : sha256_hex(data.bytes);
  Signed s = _sign(method, u.path, u.query, body_hash, std::nullopt, headers);

  net::ClientRequest req;
  req.method = method;
  req.url = u.url;
  // Headers from the signature go in first and the caller's headers after them. A caller header
  // with the same name, compared without case, therefore replaces the signed copy.
  put_header(req.headers, "Authorization", s.authorization);
  put_header(req.headers, "x-amz-content-sha256", s.headers["x-amz-content-sha256"]);
  put_header(req.headers, "x-amz-date", s.headers["x-amz-date"]);
  for (const auto& [name, value] : s.headers)
    if (name.rfind("content-", 0) == 0 || name.rfind("x-amz-meta", 0) == 0 || name == "x-amz-acl")
      put_header(req.headers, name, value);
  for (const auto& [name, value] : headers) put_header(req.headers, name, value);
  // The signed host goes on the wire as it was signed, whatever form of the authority
  // the HTTP library would have written itself.
  put_header(req.headers, "Host", netloc_);
  // Only PUT and POST attach a body; every other method sends Content-Length 0.
  bool with_body = method == "PUT" || method == "POST";
  put_header(req.headers, "Content-Length", std::to_string(with_body ? length : 0));
  if (with_body) {
    if (from_file) {
      req.body_file = data.file;
      req.body_offset = data.offset;
      req.body_length = data.length;
    } else {
      // The request points at data.bytes, so data must stay alive until send_ returns. It does,
      // because send_ finishes before _send does.
      req.body_ref = &data.bytes;
    }
  }
  req.head = method == "HEAD";
  // A timeout of zero or below falls back to the client's configured timeout_.
  req.connect_timeout = req.read_timeout = timeout > 0 ? timeout : timeout_;
  req.max_error_body = kErrorBodyLimit;
  req.max_body = max_body;

  net::ClientResponse r;
  try {
    r = send_(req);
  } catch (const net::TransportError& e) {
    // Connect and TLS failures get the cannot-connect wording, and any other transport failure
    // gets the general request-failed wording; both carry status 0.
    if (e.kind == net::TransportError::Kind::Connect || e.kind == net::TransportError::Kind::Tls)
      throw S3Error(0, std::string("无法连接对象存储：") + e.what());
    throw S3Error(0, std::string("对象存储请求失败：") + e.what());
  }

  if (r.status >= 200 && r.status < 300) {
    Response out;
    out.body = req.head ? std::string() : std::move(r.body);
    if (want_headers) out.headers = std::move(r.headers);
    return out;
  }

  // At most kErrorBodyLimit bytes are examined. Text that parse_xml rejects becomes the message
  // itself, passed through u8replace and cut to 300 by u8cut, with no code.
  std::string raw = r.body.substr(0, kErrorBodyLimit);
  std::string msg, code;
  try {
    s3detail::ErrorFields f = s3detail::error_fields(*s3detail::parse_xml(raw));
    msg = f.msg;
    code = f.code;
  } catch (const std::exception&) {
    msg = u8cut(u8replace(raw), 300);
    code.clear();
  }
  // When no message was found, a generic one names the status and method, as in "(404 GET)".
  if (msg.empty()) msg = "对象存储请求失败 (" + std::to_string(r.status) + " " + method + ")";
  // Every 403 is reworded by _denied, with the store's code used to choose between its two
  // messages.
  if (r.status == 403) msg = _denied(msg, code);
  throw S3Error(r.status, msg, code);
}

}  // namespace mw
