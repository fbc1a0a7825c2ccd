// The client for one S3-compatible bucket: SigV4 signing (header and query form),
// the request sender and the object operations built on it.
//
// An S3 is immutable after construction and holds no connection, so one instance
// may serve several threads at once.
#pragma once
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "util/json.h"

namespace mw {

// A failed bucket request or a refused configuration. what() is `msg`.
class S3Error : public std::runtime_error {
 public:
  S3Error(int status, const std::string& msg, const std::string& code = "")
      : std::runtime_error(msg), status(status), msg(msg), code(code) {}
  int status;        // HTTP status; 0 for local, validation and connection failures
  std::string msg;   // user-facing (Chinese)
  std::string code;  // the service's error code, "" when none
};

// The body of one request: bytes in memory or a range of a file, streamed.
struct S3Payload {
  std::string bytes;       // in memory, or
  std::string file;        // when set: `length` bytes of this file from `offset`
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string hash;        // lower-case hex SHA-256 when already known, else computed
};

class S3 {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  using Sender = std::function<net::ClientResponse(const net::ClientRequest&)>;
  using Clock = std::function<std::int64_t()>;  // seconds since the epoch, UTC

  static constexpr std::uint64_t kSingleLimit = 67108864;  // one PUT up to this size
  static constexpr std::uint64_t kPartSize = 16777216;
  static constexpr std::size_t kGetLimit = 104857600;
  static constexpr std::size_t kErrorBodyLimit = 262144;
  static constexpr const char* kOctet = "application/octet-stream";

  // Builds the client from a provider record (endpoint, bucket, region, access_key,
  // secret_key, style, timeout). Throws S3Error(0, ...) naming the first problem.
  // `send` and `clock` exist for tests; production uses net::fetch and the system clock.
  explicit S3(const Json& conf, Sender send = nullptr, Clock clock = nullptr);

  // ---- object operations ----

  // HEAD on the bucket; true or S3Error.
  bool test() const;
  // Response headers of a HEAD on the key, names as the server wrote them.
  net::Headers head(const std::string& key) const;
  bool put_bytes(const std::string& key, std::string_view bytes,
                 const std::string& content_type = kOctet) const;
  // One PUT up to 64 MiB, a multipart upload above. The file is hashed, then streamed
  // from disk (each part hashed while the one before it is sent), so at most a small
  // buffer of it is in memory.
  bool put_file(const std::string& key, const std::string& path,
                const std::string& content_type = kOctet) const;
  // The object's bytes; S3Error(0, "对象过大") when it is longer than `limit`.
  std::string get_bytes(const std::string& key, std::size_t limit = kGetLimit) const;
  // Fetches the object through a presigned URL into a partial file of this call's own
  // (dst + "." + 12 hex digits + ".mwpart"), then renames it over dst. dst is untouched
  // unless the whole object arrived. Returns dst. `will_sync`: the caller syncs dst
  // next, so its pages are written back while they arrive (net::ClientRequest).
  std::string download(const std::string& key, const std::string& dst,
                       std::int64_t expires = 3600, bool will_sync = false) const;
  // DELETE on the key ("delete" is a C++ keyword).
  bool del(const std::string& key) const;
  // A presigned GET URL valid for `expires` seconds (clamped to 60..604800).
  std::string presign(const std::string& key, std::int64_t expires = 3600,
                      const std::string& disposition = "",
                      const std::string& content_type = "") const;

  // ---- signing and transport ----

  struct Signed {
    std::string authorization;
    std::string date;                           // "%Y%m%dT%H%M%SZ"
    std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
  };
  using Payload = S3Payload;
  struct Response {
    std::string body;
    net::Headers headers;  // only filled when asked for
  };

  static std::string _q(std::string_view v);
  static std::string _key(std::string_view key);
  std::string _path(const std::optional<std::string>& key) const;
  static std::string _query(Pairs pairs);
  struct Url {
    std::string url, path, query;
  };
  Url _url(const std::optional<std::string>& key, const Pairs& pairs) const;
  static std::string _hm(std::string_view key, std::string_view text);
  // SigV4 header form. `time` defaults to the clock; `headers` are the caller's.
  Signed _sign(const std::string& method, const std::string& path, const std::string& query,
               const std::string& body_hash, std::optional<std::int64_t> time = std::nullopt,
               const net::Headers& headers = {}) const;
  // Signs and sends one request; S3Error on any failure. timeout 0 = the client's.
  // A successful body longer than max_body is cut there (the caller decides).
  Response _send(const std::string& method, const std::optional<std::string>& key,
                 const Pairs& query = {}, const Payload& data = {},
                 const net::Headers& headers = {}, double timeout = 0,
                 bool want_headers = false, std::size_t max_body = SIZE_MAX) const;
  static std::string _etag(std::string_view s);
  static std::string _denied(const std::string& msg, const std::string& code);

  // First header of that name, case-insensitive; "" when absent.
  static std::string header(const net::Headers& h, std::string_view name);

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  const std::string& base() const { return base_; }
  const std::string& bucket() const { return bucket_; }
  const std::string& region() const { return region_; }
  const std::string& style() const { return style_; }
  const std::string& netloc() const { return netloc_; }
  int timeout() const { return timeout_; }

 private:
  bool virtual_style() const { return style_ == "virtual"; }
  std::string signature(const std::string& day, const std::string& date,
                        const std::string& canonical) const;
  std::string scope(const std::string& day) const;

  std::string scheme_, host_, base_, bucket_, region_, ak_, sk_, style_, netloc_;
  std::optional<int> port_;
  int timeout_ = 60;
  Sender send_;
  Clock clock_;
};

namespace s3detail {
// Raised by parse_xml for documents that declare a type or entities.
struct UnsafeXml : std::runtime_error {
  UnsafeXml() : std::runtime_error("unsafe xml") {}
};
// "%Y%m%dT%H%M%SZ" of epoch seconds, UTC.
std::string amz_date(std::int64_t t);
}  // namespace s3detail

}  // namespace mw
