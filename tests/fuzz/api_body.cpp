// What the local API's frame reads before any endpoint runs: the query string
// and the JSON body under its Content-Length, handed over in pieces as a
// connection would. Every answer is an object or an AgentError; nothing else
// may escape.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "localapi/body.h"
#include "net/http_server.h"
#include "util/errors.h"
#include "util/text.h"

namespace {

class Request : public mw::net::ServerRequest {
 public:
  Request(std::string length, std::string body, std::size_t piece)
      : body_(std::move(body)), piece_(piece) {
    if (!length.empty()) headers_.emplace_back("Content-Length", std::move(length));
  }
  const std::string &method() const override { return method_; }
  const std::string &target() const override { return target_; }
  const mw::net::Headers &headers() const override { return headers_; }
  std::optional<std::string> header(std::string_view name) const override {
    for (const auto &[k, v] : headers_)
      if (mw::ascii_lower(k) == mw::ascii_lower(name)) return v;
    return std::nullopt;
  }
  const std::string &peer() const override { return target_; }
  std::optional<std::uint64_t> content_length() const override { return std::nullopt; }
  bool chunked() const override { return false; }
  std::size_t read_body(char *buf, std::size_t n) override {
    n = std::min({n, piece_, body_.size() - at_});
    std::memcpy(buf, body_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::string read_body_all(std::size_t) override { std::abort(); }

 private:
  std::string method_ = "POST", target_ = "/api/x";
  mw::net::Headers headers_;
  std::string body_;
  std::size_t piece_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  // "<Content-Length>\0<query>\0<body>"; a missing length is the body's own.
  std::size_t a = rest.find('\0');
  std::size_t b = a == std::string::npos ? a : rest.find('\0', a + 1);
  if (b == std::string::npos) {
    std::string len = std::to_string(rest.size());
    Request req(len, rest, 1 + data[0]);
    try {
      if (!mw::local::read_body(req).is_object()) std::abort();
    } catch (const mw::AgentError &) {
    }
    return 0;
  }
  for (const auto &[k, v] : mw::local::parse_query(rest.substr(a + 1, b - a - 1))) {
    if (k.size() > rest.size() || v.size() > rest.size()) std::abort();
  }
  Request req(rest.substr(0, a), rest.substr(b + 1), 1 + data[0]);
  try {
    if (!mw::local::read_body(req).is_object()) std::abort();
  } catch (const mw::AgentError &) {
  } catch (const std::runtime_error &e) {
    // Only a body shorter than its Content-Length may end a read this way.
    if (std::strcmp(e.what(), "request body ended early") != 0) std::abort();
  }
  return 0;
}
