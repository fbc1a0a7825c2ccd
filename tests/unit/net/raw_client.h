// A blocking loopback client that writes exact bytes and reads answers, for driving
// the server with requests no well-behaved client library would send.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace mw::net::testing {

struct RawAnswer {
  int status = 0;
  std::string head;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("raw send failed");
      off += static_cast<std::size_t>(w);
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `n` bytes are buffered; false on close or time-out.
  bool fill(std::size_t n, int timeout_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (buf_.size() < n) {
      if (!more(until)) return false;
    }
    return true;
  }

  // Reads until `marker` is buffered; false on close or time-out.
  bool wait_for(const std::string& marker, int timeout_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (buf_.find(marker) == std::string::npos) {
      if (!more(until)) return false;
    }
    return true;
  }

  // One answer: head, then a body framed by Content-Length, chunked coding, or (with
  // `to_eof`) the end of the stream. `head_only` for answers to HEAD. Status 0 when
  // no complete answer arrived.
  RawAnswer answer(bool head_only = false, int timeout_ms = 5000) {
    RawAnswer a;
    if (!wait_for("\r\n\r\n", timeout_ms)) return a;
    std::size_t end = buf_.find("\r\n\r\n");
    a.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    a.status = std::stoi(a.head.substr(9, 3));
    std::size_t p = a.head.find("\r\n") + 2;
    while (p < a.head.size() - 2) {
      std::size_t e = a.head.find("\r\n", p);
      std::string line = a.head.substr(p, e - p);
      std::size_t c = line.find(':');
      std::string name = line.substr(0, c);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(c + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (!a.headers.count(name)) a.headers[name] = value;
      p = e + 2;
    }
    if (head_only || a.status == 100 || a.status == 204 || a.status == 304) return a;
    if (a.headers.count("content-length")) {
      std::size_t n = std::stoul(a.headers["content-length"]);
      if (!fill(n, timeout_ms)) {
        a.status = 0;
        return a;
      }
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (a.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        if (!wait_for("\r\n", timeout_ms)) {
          a.status = 0;
          return a;
        }
        std::size_t e = buf_.find("\r\n");
        std::size_t n = std::stoul(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        if (!fill(n + 2, timeout_ms)) {
          a.status = 0;
          return a;
        }
        a.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
    } else {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (more(until)) {
      }
      a.body = buf_;
      buf_.clear();
    }
    return a;
  }

  // True when the server closed the connection within the time.
  bool closed_within(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (more(until)) {
    }
    return eof_;
  }

  const std::string& pending() const { return buf_; }

 private:
  bool more(std::chrono::steady_clock::time_point until) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[65536];
    ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
    if (r <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(r));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

// Sends `head`, then `filler` over and over up to `total` bytes, stopping when the
// server closes.
inline void flood(RawClient& c, const std::string& head, char filler, std::size_t total) {
  const std::string piece(1 << 20, filler);
  try {
    c.send(head);
    for (std::size_t sent = 0; sent < total; sent += piece.size()) c.send(piece);
  } catch (const std::runtime_error&) {
    // The server closed the connection: what the attack should come to.
  }
}

// A field of /proc/<pid>/status as a number (VmRSS in KiB, Threads); 0 when absent.
inline std::size_t proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

}  // namespace mw::net::testing
