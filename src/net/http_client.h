// Outbound HTTP(S) on libcurl: every request the agent makes to the service, the
// buckets, the billing endpoint and other local instances goes through fetch().
//
// TLS is verified against the system roots plus, when MW_CA_BUNDLE names a file,
// that extra bundle (tests use it for their own CA). Each blocking step is bounded:
// the connection by connect_timeout, every wait for the next byte by read_timeout.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mw::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientResponse;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;

  // Request body: `body` (or `body_ref`) in memory, or when `body_file` is set,
  // `body_length` bytes of that file from `body_offset` (all of the rest when unset),
  // streamed from disk.
  std::string body;
  // When set, the body is this caller's string instead of `body` (it stays alive and
  // unchanged until fetch() returns): a 16 MiB part is sent without a copy.
  const std::string* body_ref = nullptr;
  std::string body_file;
  std::uint64_t body_offset = 0;
  std::optional<std::uint64_t> body_length;

  // A HEAD-style request: no response body is read even if Content-Length says so.
  bool head = false;

  // Response body of a 2xx answer goes to this file (created or truncated) instead of
  // memory; other statuses still land in `body`, capped by max_error_body.
  std::string out_file;
  // Set when the caller syncs out_file soon after (before deleting another copy of it):
  // its pages go to the disk while they arrive, and a thread of their own flushes them
  // as the file grows, so that sync waits for the tail only.
  // Off, the file stays in the page cache as any write does; forcing it out costs a
  // transfer that needs no sync (a copy to open) about a quarter of its speed.
  bool write_back_early = false;

  // When set, the body of a 2xx answer is handed to this function piece by piece
  // instead (out_file is then ignored); `head` already holds the status and headers,
  // so a relay can start its own answer on the first piece. It is not called for an
  // empty body. Other statuses still land in `body`.
  std::function<void(const ClientResponse& head, std::string_view piece)> sink;

  double connect_timeout = 10;  // seconds to establish the connection (TLS included)
  double read_timeout = 60;     // seconds any single wait for data may last

  // In-memory body caps: reading stops at the cap and the response is marked truncated.
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  std::size_t max_error_body = std::numeric_limits<std::size_t>::max();

  bool follow_redirects = false;

  // Called as response body bytes arrive (received so far, expected total or 0).
  std::function<void(std::uint64_t, std::uint64_t)> progress;
  // An exception thrown by `sink` or `progress` stops the transfer and leaves fetch()
  // unchanged (a handler's ConnectionLost, say, reaches the caller as itself).
};

struct ClientResponse {
  int status = 0;
  Headers headers;        // in arrival order, names as sent
  std::string body;       // empty when streamed to out_file
  bool truncated = false; // the body hit its cap and the rest was not read
  std::uint64_t bytes = 0;  // body bytes received (also when written to a file)

  // First header of that name (case-insensitive), or "" when absent.
  std::string header(const std::string& name) const;
};

// A request that got no HTTP answer.
class TransportError : public std::runtime_error {
 public:
  enum class Kind {
    Connect,  // no connection could be made: refused, unknown host, connect time-out
    Tls,      // TLS handshake or certificate/host-name verification failed
    Timeout,  // connected, but a read or write stalled past read_timeout
    Other,    // anything else (connection reset, write error to out_file, ...)
  };
  TransportError(Kind k, const std::string& msg) : std::runtime_error(msg), kind(k) {}
  Kind kind;
};

// Performs the request. Every HTTP status comes back as a response; only failures to
// get one throw TransportError. Thread-safe; each thread keeps its own idle connections
// for reuse. std::invalid_argument for a header with a line break.
ClientResponse fetch(const ClientRequest& req);

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - _ . ~),
// keeping the characters listed in `keep` ("/" for paths).
std::string url_encode(std::string_view s, std::string_view keep = "");

}  // namespace mw::net
