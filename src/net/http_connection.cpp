// One HTTP/1.1 connection: request heads parsed by Beast's basic_parser, bodies pulled
// by the handler on demand, answers written straight to the socket. Every wait is
// bounded by idle_timeout (between requests) or io_timeout (everything else), a request
// head and the drain of an unread body also by head_timeout as a whole; every byte held
// unread counts against a fixed ceiling.
#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/server_core.h"
#include "net/socket.h"
#include "util/text.h"

namespace mw::net::detail {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using sv = std::string_view;
using bsv = boost::beast::string_view;

sv to_sv(bsv b) { return sv(b.data(), b.size()); }

constexpr std::size_t kInitialBuffer = 16384;
// Largest unread request body that is read and dropped to keep a connection alive.
constexpr std::uint64_t kDrainLimit = 1048576;
// Longest chunk-size line, its extensions included, line end not. Beast bounds neither
// the line nor the trailer and keeps each in our buffer until it is complete.
constexpr std::size_t kChunkLineLimit = 128;

bool iequals(sv a, sv b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool icontains_token(sv list, sv token) {
  // Comma-separated header list, e.g. "keep-alive, close".
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t j = list.find(',', i);
    if (j == sv::npos) j = list.size();
    sv item = list.substr(i, j - i);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    i = j + 1;
  }
  return false;
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

int to_ms(double seconds) {
  if (seconds <= 0) return -1;  // no limit
  double ms = seconds * 1000.0;
  return ms >= INT_MAX ? INT_MAX : std::max(1, static_cast<int>(ms));
}

// IMF-fixdate of the current second, cached per thread. Worked out from the calendar
// rather than the C library's time conversions, whose thread-safe forms differ by system.
const std::string& http_date() {
  using namespace std::chrono;
  thread_local std::int64_t cached = -1;
  thread_local std::string text;
  const auto now = floor<seconds>(system_clock::now());
  if (now.time_since_epoch().count() != cached) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto day = floor<days>(now);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> t(now - day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  kDays[weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(t.hours().count()), static_cast<int>(t.minutes().count()),
                  static_cast<int>(t.seconds().count()));
    text = buf;
    cached = now.time_since_epoch().count();
  }
  return text;
}

sv reason_of(int status) {
  sv r = to_sv(http::obsolete_reason(static_cast<http::status>(status)));
  if (r.empty() || r.front() == '<') return "Unknown";
  return r;
}

// A thread serves one connection at a time: the input buffer of its last connection
// is kept for its next one instead of a new allocation each.
thread_local std::unique_ptr<char[]> t_spare_input;

class Conn;

// Hands the request line and fields to the connection and copies body bytes into the
// buffer the handler gave to read_body().
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Conn& c) : conn_(c) {}
  char* out = nullptr;
  std::size_t room = 0;
  std::size_t got = 0;
  const char* base = nullptr;  // start of the bytes of the current put()
  std::size_t trailer_limit = 0;

 protected:
  void on_request_impl(http::verb, bsv method, bsv target, int version, error_code&) override;
  void on_response_impl(int, bsv, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field, bsv name, bsv value, error_code&) override;
  void on_header_impl(error_code&) override { in_body_ = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(bsv body, error_code&) override { return take(to_sv(body)); }
  void on_chunk_header_impl(std::uint64_t, bsv ext, error_code& ec) override {
    // The size digits stand right before the extensions in the buffer given to put().
    std::size_t digits = 0;
    for (const char* d = ext.data(); d > base && digits <= kChunkLineLimit && hex_value(d[-1]) >= 0; --d)
      ++digits;
    if (digits + ext.size() > kChunkLineLimit) ec = http::error::bad_chunk;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, bsv body, error_code&) override {
    return take(to_sv(body));
  }
  void on_finish_impl(error_code&) override {}

 private:
  std::size_t take(sv body) {
    std::size_t n = std::min(room, body.size());
    if (n && out != body.data()) std::memmove(out, body.data(), n);
    out += n;
    room -= n;
    got += n;
    return n;
  }
  Conn& conn_;
  bool in_body_ = false;  // fields after the head are chunked trailers: ignored
};

class Conn final : public ServerRequest, public ServerResponse {
 public:
  Conn(std::shared_ptr<ServerCore> core, std::list<ConnSlot>::iterator slot, sock::Handle fd,
       std::string peer)
      : core_(std::move(core)), opts_(core_->opts), slot_(slot), fd_(fd), peer_(std::move(peer)) {
    cap_ = kInitialBuffer;
    in_ = t_spare_input ? std::move(t_spare_input) : std::unique_ptr<char[]>(new char[cap_]);
  }

  ~Conn() override {
    if (!nothing_unread()) linger();
    core_->leave(slot_);
    sock::close(fd_);
    if (cap_ == kInitialBuffer) t_spare_input = std::move(in_);
  }

  // A client that sent its request whole and nothing after it can be closed at
  // once, as web servers do for a closing answer: only unread bytes turn a
  // close into a reset. Lingering on every connection kept a thread waiting for
  // each client's own close.
  bool nothing_unread() {
    if (!body_done_ || bad_length_ || body_broken_ || rd_ != wr_) return false;
    char byte;
    long n = sock::recv(fd_, &byte, 1);
    return n == sock::kAgain || n == 0;  // nothing more, or the client's end already came
  }

  // Closing a socket with unread request bytes makes the kernel send a reset, which can
  // destroy an answer still in flight (a 400 for a body that was never read). Half-close
  // first and discard what the client still sends, for a bounded time and amount.
  void linger() {
    if (!sock::shutdown_send(fd_)) return;
    char buf[16384];
    std::size_t total = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (total < (4u << 20)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      if (!sock::wait_readable(fd_, static_cast<int>(left))) break;
      long n = sock::recv(fd_, buf, sizeof buf);
      if (n == sock::kAgain) continue;
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }

  void run();

  // ServerRequest
  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const Headers& headers() const override { return headers_; }
  std::optional<std::string> header(sv name) const override {
    for (const auto& h : headers_)
      if (iequals(h.first, name)) return h.second;
    return std::nullopt;
  }
  const std::string& peer() const override { return peer_; }
  std::optional<std::uint64_t> content_length() const override {
    if (bad_length_ || !parser_ || parser_->chunked()) return std::nullopt;
    auto n = parser_->content_length();
    return n ? std::optional<std::uint64_t>(*n) : std::optional<std::uint64_t>(0);
  }
  bool chunked() const override { return !bad_length_ && parser_ && parser_->chunked(); }
  std::size_t read_body(char* buf, std::size_t n) override;
  std::string read_body_all(std::size_t max) override;

  // ServerResponse
  void send(int status, const Headers& headers, sv body, bool keep_alive) override;
  void begin(int status, const Headers& headers, std::optional<std::uint64_t> length,
             bool keep_alive) override;
  void write(sv piece) override;
  void finish() override;
  bool started() const override { return resp_ != Resp::None; }

  // Parser callbacks.
  void on_request(sv method, sv target, int version) {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_field(sv name, sv value) { headers_.emplace_back(std::string(name), std::string(value)); }

 private:
  enum class Resp { None, Streaming, Done };
  enum class Head { Ok, Closed };

  Head read_head();
  bool reparse_without_length(std::size_t* consumed);
  bool method_looks_valid() const;
  void handle();
  bool drain();
  void reset_request();

  // Socket I/O. recv_more() returns bytes read, 0 at end of stream, -1 on error or
  // time-out, kOverCeiling when the unread bytes fill the largest buffer allowed;
  // send_all() throws ConnectionLost.
  static constexpr long kOverCeiling = -2;
  long recv_more(int timeout_ms);
  bool make_room();
  int read_wait(double seconds) const;
  // Marks the connection as one the registry may push out and starts the head_timeout
  // deadline: for a request head, and for the drain of a body after its answer.
  void begin_head_phase();
  bool past_deadline() const;
  bool chunk_framing_within_limits() const;
  void send_all(sock::Piece* pieces, int n);

  void build_head(int status, const Headers& headers, bool sized_by_handler,
                  std::optional<std::uint64_t> length, bool streaming, bool keep_alive);
  bool body_pending_for_keepalive() const;
  void fail_early(int status, sv text);

  std::shared_ptr<ServerCore> core_;
  const ServerOptions& opts_;
  std::list<ConnSlot>::iterator slot_;
  sock::Handle fd_;
  std::string peer_;

  std::unique_ptr<char[]> in_;
  std::size_t cap_ = 0, rd_ = 0, wr_ = 0;
  // While a head is read, the parser may consume its request line before the fields
  // arrive; the whole head stays in the buffer from here for a second parse.
  std::size_t head_start_ = 0;
  bool reading_head_ = false;
  // The end of the phase in progress (a request head, or a drain); none: per read only.
  std::optional<std::chrono::steady_clock::time_point> deadline_;

  std::optional<RequestParser> parser_;
  std::string method_, target_;
  int version_ = 11;
  Headers headers_;
  bool head_req_ = false;
  bool bad_length_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_done_ = false;
  bool body_broken_ = false;
  std::uint64_t body_read_ = 0;

  Resp resp_ = Resp::None;
  bool close_after_ = false;
  bool chunked_out_ = false;
  bool raw_out_ = false;  // body delimited by closing the connection (HTTP/1.0)
  std::optional<std::uint64_t> out_len_;
  std::uint64_t out_written_ = 0;
  std::string out_;  // response head waiting to go out with the first piece
};

void RequestParser::on_request_impl(http::verb, bsv method, bsv target, int version, error_code&) {
  conn_.on_request(to_sv(method), to_sv(target), version);
}

void RequestParser::on_field_impl(http::field, bsv name, bsv value, error_code& ec) {
  if (!in_body_) {
    conn_.on_field(to_sv(name), to_sv(value));
    return;
  }
  // A trailer that arrives whole was never held unread; it still counts as a head does.
  const std::size_t line = name.size() + value.size() + 4;
  if (line > trailer_limit) {
    ec = http::error::header_limit;
    return;
  }
  trailer_limit -= line;
}

// ---- socket I/O ----

long Conn::recv_more(int timeout_ms) {
  if (!make_room()) return kOverCeiling;
  for (;;) {
    long r = sock::recv(fd_, in_.get() + wr_, cap_ - wr_);
    if (r > 0) {
      wr_ += static_cast<std::size_t>(r);
      return r;
    }
    if (r == 0) return 0;
    if (r != sock::kAgain) return -1;
    if (!sock::wait_readable(fd_, timeout_ms)) return -1;
  }
}

bool Conn::make_room() {
  const std::size_t from = reading_head_ ? head_start_ : rd_;
  if (from == wr_) {
    rd_ = wr_ = head_start_ = 0;
    return true;
  }
  if (wr_ < cap_) return true;
  if (from > 0) {
    std::memmove(in_.get(), in_.get() + from, wr_ - from);
    wr_ -= from;
    rd_ -= from;
    head_start_ -= std::min(head_start_, from);
    if (wr_ < cap_) return true;
  }
  // Only a request head, a chunk-size line or a trailer is held unread, each within
  // its own limit; the ceiling stands behind those limits whatever the input.
  const std::size_t ceiling = opts_.max_header_bytes + kChunkLineLimit + 2 * kInitialBuffer;
  if (cap_ >= ceiling) return false;
  std::size_t ncap = std::min(cap_ * 2, ceiling);
  std::unique_ptr<char[]> n(new char[ncap]);
  std::memcpy(n.get(), in_.get(), wr_);
  in_ = std::move(n);
  cap_ = ncap;
  return true;
}

int Conn::read_wait(double seconds) const {
  int ms = to_ms(seconds);
  if (!deadline_) return ms;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  *deadline_ - std::chrono::steady_clock::now())
                  .count();
  if (left <= 0) return 0;
  if (ms >= 0 && ms < left) return ms;
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

void Conn::begin_head_phase() {
  slot_->state.store(ConnState::kHead);
  if (opts_.head_timeout > 0)
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(to_ms(opts_.head_timeout));
}

bool Conn::past_deadline() const {
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

// Called while Beast waits for more of a chunked body's framing: the unread bytes are
// then the rest of a chunk-size line (after the line end of the chunk before), or the
// last chunk's line and the trailer.
bool Conn::chunk_framing_within_limits() const {
  sv s(in_.get() + rd_, wr_ - rd_);
  if (s.size() >= 2 && s[0] == '\r' && s[1] == '\n') s.remove_prefix(2);
  std::size_t eol = s.substr(0, kChunkLineLimit + 2).find('\n');
  if (eol == sv::npos) return s.size() <= kChunkLineLimit + 1;  // room left for its CR
  std::size_t line = eol > 0 && s[eol - 1] == '\r' ? eol - 1 : eol;
  return line <= kChunkLineLimit && s.size() - eol - 1 <= opts_.max_header_bytes;
}

void Conn::send_all(sock::Piece* iov, int n) {
  const int timeout = to_ms(opts_.io_timeout);
  while (n > 0) {
    std::string error;
    long w = sock::send(fd_, iov, n, &error);
    if (w == sock::kAgain) {
      if (!sock::wait_writable(fd_, timeout)) {
        close_after_ = true;
        throw ConnectionLost("write timed out");
      }
      continue;
    }
    if (w < 0) {
      close_after_ = true;
      throw ConnectionLost("write failed: " + error);
    }
    auto left = static_cast<std::size_t>(w);
    while (n > 0 && left >= iov->size) {
      left -= iov->size;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->data += left;
      iov->size -= left;
    }
  }
}

// ---- request ----

void Conn::reset_request() {
  headers_.clear();
  method_.clear();
  target_.clear();
  version_ = 11;
  head_req_ = bad_length_ = expect_continue_ = continue_sent_ = false;
  body_done_ = body_broken_ = false;
  body_read_ = 0;
  resp_ = Resp::None;
  close_after_ = chunked_out_ = raw_out_ = false;
  out_len_.reset();
  out_written_ = 0;
  out_.clear();
  parser_.emplace(*this);
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(opts_.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_->trailer_limit = opts_.max_header_bytes;
}

bool Conn::method_looks_valid() const {
  // Catches binary garbage (a TLS hello, say) at once instead of waiting for a blank line.
  for (std::size_t i = rd_; i < wr_; ++i) {
    unsigned char c = static_cast<unsigned char>(in_[i]);
    if (c == ' ') return i > rd_;
    if (!is_tchar(c) || i - rd_ > 32) return false;
  }
  return true;
}

Conn::Head Conn::read_head() {
  reset_request();
  bool seen_byte = false;
  struct Reading {
    Conn& c;
    ~Reading() {
      c.reading_head_ = false;
      c.deadline_.reset();
    }
  } reading{*this};
  for (;;) {
    // Blank lines before a request line are tolerated (some clients send CRLF after a body).
    if (!seen_byte) {
      while (rd_ < wr_ && (in_[rd_] == '\r' || in_[rd_] == '\n')) ++rd_;
      head_start_ = rd_;
    }
    if (rd_ < wr_) {
      if (!seen_byte) {
        seen_byte = true;
        reading_head_ = true;
        // A client may take the time it likes before a request, where the registry
        // can push it out, but not inside one.
        begin_head_phase();
        if (!method_looks_valid()) {
          fail_early(400, "Bad Request");
          return Head::Closed;
        }
      }
      error_code ec;
      std::size_t n = parser_->put(boost::asio::const_buffer(in_.get() + rd_, wr_ - rd_), ec);
      if (!ec || ec == http::error::need_more) rd_ += n;
      if (!ec && parser_->is_header_done()) break;
      if (ec == http::error::bad_content_length) {
        std::size_t consumed = 0;
        if (!reparse_without_length(&consumed)) {
          fail_early(400, "Bad Request");
          return Head::Closed;
        }
        rd_ = head_start_ + consumed;
        break;
      }
      if (ec == http::error::header_limit) {
        fail_early(431, "Request Header Fields Too Large");
        return Head::Closed;
      }
      if (ec && ec != http::error::need_more) {
        fail_early(400, "Bad Request");
        return Head::Closed;
      }
    }
    if (wr_ - head_start_ > opts_.max_header_bytes + 4) {
      fail_early(431, "Request Header Fields Too Large");
      return Head::Closed;
    }
    if (past_deadline()) return Head::Closed;
    long r = recv_more(seen_byte ? read_wait(opts_.io_timeout) : to_ms(opts_.idle_timeout));
    if (r <= 0) return Head::Closed;
  }
  slot_->state.store(ConnState::kBusy);
  head_req_ = method_ == "HEAD";
  if (auto e = header("Expect"); e && version_ >= 11 && iequals(*e, "100-continue"))
    expect_continue_ = true;
  body_done_ = parser_->is_done();
  return Head::Ok;
}

// Beast refuses a malformed Content-Length outright; the handler should still see the
// request (the local API answers it in its own words), so parse a copy of the head
// without that field and keep its raw text among the headers.
bool Conn::reparse_without_length(std::size_t* consumed) {
  sv data(in_.get() + head_start_, wr_ - head_start_);
  std::size_t eom = data.find("\r\n\r\n");
  if (eom == sv::npos) return false;
  sv head = data.substr(0, eom + 4);
  std::string copy;
  copy.reserve(head.size());
  std::optional<std::pair<std::string, std::string>> raw;
  std::size_t i = 0;
  while (i < head.size()) {
    std::size_t j = head.find("\r\n", i);
    sv line = head.substr(i, j + 2 - i);
    std::size_t colon = line.find(':');
    bool is_len = i > 0 && colon != sv::npos && iequals(line.substr(0, colon), "content-length");
    if (is_len) {
      sv v = line.substr(colon + 1, line.size() - colon - 3);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // Copies are joined as one list, as a field sent twice means: "5, 7" is no length,
      // where the first copy alone would pass for a valid one.
      if (!raw)
        raw.emplace(std::string(line.substr(0, colon)), std::string(v));
      else
        raw->second.append(", ").append(v);
    } else {
      copy.append(line);
    }
    i = j + 2;
  }
  headers_.clear();
  parser_.emplace(*this);
  parser_->header_limit(static_cast<std::uint32_t>(copy.size() + 1));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec;
  parser_->put(boost::asio::const_buffer(copy.data(), copy.size()), ec);
  if (ec || !parser_->is_header_done() || parser_->chunked() || !raw) return false;
  headers_.push_back(std::move(*raw));
  bad_length_ = true;
  *consumed = head.size();
  return true;
}

std::size_t Conn::read_body(char* buf, std::size_t n) {
  if (bad_length_) throw std::runtime_error("malformed Content-Length");
  if (body_broken_) throw ConnectionLost("request body unavailable");
  if (body_done_ || n == 0) return 0;
  if (expect_continue_ && !continue_sent_ && resp_ == Resp::None) {
    continue_sent_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    sock::Piece v{kContinue, sizeof kContinue - 1};
    send_all(&v, 1);
  }
  RequestParser& p = *parser_;
  p.out = buf;
  p.room = n;
  p.got = 0;
  auto malformed = [this](const std::string& why) {
    body_broken_ = true;
    close_after_ = true;
    return std::runtime_error("malformed request body: " + why);
  };
  while (!p.is_done() && p.room > 0) {
    const int timeout = read_wait(opts_.io_timeout);
    if (rd_ < wr_) {
      error_code ec;
      p.base = in_.get() + rd_;
      std::size_t used = p.put(boost::asio::const_buffer(in_.get() + rd_, wr_ - rd_), ec);
      rd_ += used;
      if (ec && ec != http::error::need_more) throw malformed(ec.message());
      if (used > 0 && !ec) continue;
      if (ec && p.chunked() && !chunk_framing_within_limits())
        throw malformed("chunk-size line or trailer too long");
    }
    if (p.got > 0) break;  // hand over what arrived rather than wait for more
    long r;
    auto len = content_length();
    if (rd_ == wr_ && len && !p.chunked()) {
      // A sized body goes straight into the caller's buffer; the parser then only
      // counts it (its copy sees source and destination equal).
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *len - body_read_));
      for (;;) {
        r = sock::recv(fd_, buf, want);
        if (r != sock::kAgain) break;
        if (!sock::wait_readable(fd_, timeout)) break;
      }
      if (r > 0) {
        error_code ec;
        p.base = buf;
        p.put(boost::asio::const_buffer(buf, static_cast<std::size_t>(r)), ec);
        if (ec && ec != http::error::need_more) throw malformed(ec.message());
        continue;
      }
    } else {
      r = recv_more(timeout);
      if (r == kOverCeiling) throw malformed("framing longer than the input buffer");
    }
    if (r <= 0) {
      body_broken_ = true;
      close_after_ = true;
      throw ConnectionLost(r == 0 ? "request body ended early" : "request body read failed or timed out");
    }
  }
  body_read_ += p.got;
  if (p.is_done()) body_done_ = true;
  std::size_t got = p.got;
  p.out = nullptr;
  p.room = 0;
  return got;
}

std::string Conn::read_body_all(std::size_t max) {
  std::string out;
  if (auto len = content_length(); len && *len > max)
    throw std::length_error("request body larger than " + std::to_string(max) + " bytes");
  char buf[65536];
  for (;;) {
    std::size_t n = read_body(buf, sizeof buf);
    if (n == 0) break;
    if (out.size() + n > max)
      throw std::length_error("request body larger than " + std::to_string(max) + " bytes");
    out.append(buf, n);
  }
  return out;
}

// Whether an unread body still allows the connection to stay open after the answer.
bool Conn::body_pending_for_keepalive() const {
  if (bad_length_ || body_broken_) return false;
  if (body_done_) return true;
  // The client waits for "100 Continue" that will never come; its body may or may not follow.
  if (expect_continue_ && !continue_sent_) return false;
  if (parser_->chunked()) return true;  // drained after the answer, closed when too long
  auto len = content_length();
  return len && *len - body_read_ <= kDrainLimit;
}

// The answer is out: the body is read only to keep the connection, so the connection
// may be pushed out like one in its head, and gets as long as a head to send it.
bool Conn::drain() {
  if (!body_pending_for_keepalive()) return false;
  if (body_done_) return true;
  begin_head_phase();
  struct Ends {
    std::optional<std::chrono::steady_clock::time_point>& d;
    ~Ends() { d.reset(); }
  } ends{deadline_};
  char buf[16384];
  std::uint64_t dropped = 0;
  try {
    while (dropped <= kDrainLimit) {
      std::size_t n = read_body(buf, sizeof buf);
      if (n == 0) return true;
      dropped += n;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// ---- response ----

void Conn::build_head(int status, const Headers& headers, bool send_mode,
                      std::optional<std::uint64_t> length, bool streaming, bool keep_alive) {
  if (status < 100 || status > 999) throw std::invalid_argument("invalid status " + std::to_string(status));
  bool keep = keep_alive && !core_->stopping.load() && body_pending_for_keepalive();
  if (keep) {
    // HTTP/1.0 keeps a connection only when asked; 1.1 unless told to close.
    if (version_ < 11)
      keep = parser_->keep_alive();
    else if (!parser_->keep_alive())
      keep = false;
  }
  bool conn_given = false;
  for (const auto& h : headers) {
    for (char c : h.first)
      if (c == '\r' || c == '\n' || c == ':' || c == '\0') throw std::invalid_argument("invalid header name");
    for (char c : h.second)
      if (c == '\r' || c == '\n' || c == '\0') throw std::invalid_argument("invalid header value in " + h.first);
    if (iequals(h.first, "Connection")) {
      conn_given = true;
      if (icontains_token(h.second, "close")) keep = false;
    }
  }
  bool framed_by_close = streaming && !length && version_ < 11;
  if (framed_by_close) keep = false;

  out_.clear();
  out_.reserve(256);
  out_ += "HTTP/1.1 ";
  out_ += std::to_string(status);
  out_ += ' ';
  out_ += reason_of(status);
  out_ += "\r\nServer: ";
  out_ += opts_.server_name;
  out_ += "\r\nDate: ";
  out_ += http_date();
  out_ += "\r\n";
  bool len_written = false;
  auto put_len = [&](sv name, std::uint64_t v) {
    out_ += name;
    out_ += ": ";
    out_ += std::to_string(v);
    out_ += "\r\n";
    len_written = true;
  };
  for (const auto& h : headers) {
    if (iequals(h.first, "Content-Length")) {
      if (len_written) continue;
      if (streaming) continue;
      if (head_req_) {
        out_ += h.first + ": " + h.second + "\r\n";
        len_written = true;
      } else {
        put_len(h.first, *length);
      }
      continue;
    }
    if (iequals(h.first, "Transfer-Encoding")) {
      if (streaming || !head_req_) continue;
    }
    out_ += h.first;
    out_ += ": ";
    out_ += h.second;
    out_ += "\r\n";
  }
  if (!len_written) {
    bool bodiless = status < 200 || status == 204 || status == 304;
    if (streaming) {
      if (length)
        put_len("Content-Length", *length);
      else if (!framed_by_close)
        out_ += "Transfer-Encoding: chunked\r\n";
    } else if (!bodiless) {
      put_len("Content-Length", *length);
    }
  }
  if (!keep && !conn_given) out_ += "Connection: close\r\n";
  if (keep && version_ < 11 && !conn_given) out_ += "Connection: keep-alive\r\n";
  out_ += "\r\n";
  close_after_ = !keep;
  chunked_out_ = streaming && !length && !framed_by_close;
  raw_out_ = framed_by_close;
  out_len_ = length;
}

void Conn::send(int status, const Headers& headers, sv body, bool keep_alive) {
  if (resp_ != Resp::None) throw std::logic_error("answer already started");
  build_head(status, headers, true, body.size(), false, keep_alive);
  resp_ = Resp::Done;
  sock::Piece v[2] = {{out_.data(), out_.size()}, {body.data(), body.size()}};
  send_all(v, head_req_ || body.empty() ? 1 : 2);
}

void Conn::begin(int status, const Headers& headers, std::optional<std::uint64_t> length,
                 bool keep_alive) {
  if (resp_ != Resp::None) throw std::logic_error("answer already started");
  build_head(status, headers, false, length, true, keep_alive);
  resp_ = Resp::Streaming;  // the head goes out with the first piece or at finish()
}

void Conn::write(sv piece) {
  if (resp_ != Resp::Streaming) throw std::logic_error("write() outside begin()/finish()");
  if (piece.empty()) return;
  if (head_req_) return;
  if (out_len_ && piece.size() > *out_len_ - out_written_)
    throw std::logic_error("answer body longer than its Content-Length");
  char size_line[24];
  sock::Piece v[4];
  int n = 0;
  if (!out_.empty()) v[n++] = {out_.data(), out_.size()};
  if (chunked_out_) {
    int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    v[n++] = {size_line, static_cast<std::size_t>(len)};
  }
  v[n++] = {piece.data(), piece.size()};
  if (chunked_out_) v[n++] = {"\r\n", 2};
  send_all(v, n);
  out_.clear();
  out_written_ += piece.size();
}

void Conn::finish() {
  if (resp_ != Resp::Streaming) throw std::logic_error("finish() without begin()");
  sock::Piece v[2];
  int n = 0;
  if (!out_.empty()) v[n++] = {out_.data(), out_.size()};
  if (chunked_out_ && !head_req_) v[n++] = {"0\r\n\r\n", 5};
  resp_ = Resp::Done;
  if (n) send_all(v, n);
  out_.clear();
  // A sized body that came up short cannot be followed by another answer.
  if (out_len_ && out_written_ < *out_len_ && !head_req_) close_after_ = true;
  if (raw_out_) close_after_ = true;
}

void Conn::fail_early(int status, sv text) {
  try {
    if (resp_ != Resp::None) return;
    if (!parser_ || !parser_->is_header_done()) version_ = 11;
    send(status, {{"Content-Type", "text/plain; charset=utf-8"}}, text, false);
  } catch (const std::exception&) {
  }
  close_after_ = true;
}

void Conn::handle() {
  const auto& allowed = opts_.allowed_methods;
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), method_) == allowed.end()) {
    send(501, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not Implemented", true);
    return;
  }
  if (!core_->begin_handler()) {
    // The server is being destroyed: its handler may no longer be valid.
    send(503, {{"Content-Type", "text/plain; charset=utf-8"}}, "Service Unavailable", false);
    return;
  }
  struct EndCall {
    ServerCore& core;
    ~EndCall() { core.end_handler(); }
  } end_call{*core_};
  try {
    core_->handler(*this, *this);
    if (resp_ == Resp::None) throw std::logic_error("handler sent no answer");
    if (resp_ == Resp::Streaming) close_after_ = true;  // the body was never finished
  } catch (const std::exception& e) {
    if (opts_.on_error) {
      try {
        opts_.on_error(peer_, e.what());
      } catch (...) {
      }
    }
    if (resp_ == Resp::Streaming && !out_.empty()) {
      resp_ = Resp::None;  // begun, but not a byte went out: a 500 can still replace it
      out_.clear();
    }
    if (resp_ == Resp::None) fail_early(500, "Internal Server Error");
    close_after_ = true;
  }
}

void Conn::run() {
  while (true) {
    // Mark idle before looking at the stop flag: stop() sets the flag before it shuts
    // down idle connections, so one of the two always sees the other.
    slot_->state.store(ConnState::kIdle);
    if (core_->stopping.load()) break;
    if (read_head() != Head::Ok) break;
    try {
      handle();
    } catch (const std::exception&) {
      break;  // the 501 could not be written
    }
    if (close_after_ || core_->stopping.load()) break;
    if (!drain()) break;
  }
}

}  // namespace

void serve_connection(std::shared_ptr<ServerCore> core, std::list<ConnSlot>::iterator slot,
                      sock::Handle fd, std::string peer) {
  try {
    Conn c(std::move(core), slot, fd, std::move(peer));
    c.run();
  } catch (...) {
    // Never let a connection take the process down.
  }
}

}  // namespace mw::net::detail
