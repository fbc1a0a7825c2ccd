// A small HTTP/1.1 server, shared by the local API and the WebDAV drive: each connection
// is served on a thread of its own, the one that accepted it, and there is always
// another thread waiting for the next connection.
//
// Handlers see any method, read the request body as a stream (or not at all), and
// answer either with a whole body or by streaming one; each answer says whether the
// connection stays open. Beast stays inside net/.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mw::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The client went away, stalled past io_timeout, or ended a body early. Handlers that
// stream may catch it to log the interrupted transfer; the connection is then dropped.
class ConnectionLost : public std::runtime_error {
 public:
  explicit ConnectionLost(const std::string& msg) : std::runtime_error(msg) {}
};

class ServerRequest {
 public:
  virtual ~ServerRequest() = default;
  virtual const std::string& method() const = 0;   // as sent ("GET", "PROPFIND", ...)
  virtual const std::string& target() const = 0;   // raw request target
  virtual const Headers& headers() const = 0;
  // First header of that name (case-insensitive); nullopt when absent.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  virtual const std::string& peer() const = 0;     // "address:port" of the client

  // The declared body length; nullopt for chunked bodies and when Content-Length is
  // malformed. A malformed value (negative, not a number, conflicting copies) still
  // reaches the handler, which sees the raw text through header("Content-Length");
  // reading such a body throws and the connection is closed after the answer.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  virtual bool chunked() const = 0;
  // Reads up to n body bytes into buf; 0 at the end of the body. Answers
  // "100 Continue" first when the client asked for it. Throws ConnectionLost on a
  // broken or stalled connection or a body shorter than announced, and
  // std::runtime_error on a malformed chunked body or Content-Length.
  virtual std::size_t read_body(char* buf, std::size_t n) = 0;
  // Reads the whole body, throwing std::length_error when it exceeds `max`.
  virtual std::string read_body_all(std::size_t max) = 0;
};

// The server writes the status line, then "Server" and "Date", then the handler's
// headers in their order. It owns the framing: Content-Length is always the body's
// real length (a handler's own Content-Length header keeps its place but gets that
// value, except in an answer to HEAD, where the handler's value is sent as given).
// Answers to HEAD never carry a body, whatever the handler passes. A "Connection:
// close" header from the handler closes the connection like keep_alive false does.
// Write failures throw ConnectionLost.
class ServerResponse {
 public:
  virtual ~ServerResponse() = default;
  // Whole answer in one call. `keep_alive` false closes the connection after it.
  virtual void send(int status, const Headers& headers, std::string_view body,
                    bool keep_alive) = 0;
  // Streamed answer: status and headers (with Content-Length when `length` is set,
  // chunked otherwise; the handler's own Content-Length and Transfer-Encoding headers
  // are dropped), then write() pieces, then finish(). Writing more than `length`
  // throws std::logic_error; finishing with fewer bytes closes the connection.
  virtual void begin(int status, const Headers& headers, std::optional<std::uint64_t> length,
                     bool keep_alive) = 0;
  virtual void write(std::string_view piece) = 0;
  virtual void finish() = 0;
  // True once an answer has been started.
  virtual bool started() const = 0;
};

using Handler = std::function<void(ServerRequest&, ServerResponse&)>;

struct ServerOptions {
  std::string server_name;              // the Server header
  std::size_t max_header_bytes = 65536; // larger request heads get 431 and a close
  double idle_timeout = 60;             // seconds a kept-alive connection may wait for a request
  double io_timeout = 60;               // seconds any single read or write may wait
  // Seconds a whole request head may take from its first byte (and the drain of an
  // unread body after its answer); 0: no limit beyond io_timeout.
  double head_timeout = 5;
  // At the cap, a new connection pushes out an idle one or one still in its head;
  // when every one is being handled, it is closed at once.
  std::size_t max_connections = 512;
  // When not empty, only these methods reach the handler; any other is answered 501.
  std::vector<std::string> allowed_methods;
  // Told about an error that escaped the handler (peer "address:port", its text);
  // the server itself writes no log.
  std::function<void(const std::string& peer, const std::string& what)> on_error;
};

class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions opts);
  // Stops, then waits for the handler calls in progress (their connections are shut
  // down first), so the handler may use anything that outlives the server. Must not
  // run inside a handler call.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port with address reuse; returns the bound port. Throws on failure.
  int bind(const std::string& host, int port);
  // Starts accepting on a background thread named `thread_name`; the threads started
  // after it for further connections are named after it with "-conn".
  void start(const std::string& thread_name);
  // Stops accepting and closes the listener; requests in progress are not waited for
  // (their connections close once the answer is out; the handler is still called for
  // them until the server is destroyed), idle connections are closed. Safe to call
  // more than once, and from a handler.
  void stop();
  int port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mw::net
