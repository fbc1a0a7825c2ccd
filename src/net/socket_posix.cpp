// TCP sockets on Linux and macOS: BSD sockets with poll().
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "net/socket.h"

namespace mw::net::sock {

namespace {

int fd_of(Handle h) { return static_cast<int>(h); }

// Child processes start while the server runs: where the system can, a socket
// is made close-on-exec in the same call, leaving no moment in which a child
// could inherit it.
#ifdef SOCK_CLOEXEC
constexpr int kAtomicFlags = SOCK_CLOEXEC | SOCK_NONBLOCK;
#else
constexpr int kAtomicFlags = 0;
#endif

// Linux wakes one of the threads blocked in accept() per connection, ends the
// block after SO_RCVTIMEO, and wakes every one of them when the listener is
// shut down; its connections inherit the listener's TCP_NODELAY. Elsewhere
// accept() may ignore the first two, so threads wait in poll() (which wakes
// them all) and take the connection without blocking.
#ifdef __linux__
constexpr bool kLinuxListener = true;
#else
constexpr bool kLinuxListener = false;
#endif

void make_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  // macOS has no MSG_NOSIGNAL: a write to a closed peer must not kill the
  // process.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

std::string peer_name(const sockaddr_storage &ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET) {
    auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "?";
}

bool wait_for(Handle h, short events, int timeout_ms) {
  for (;;) {
    pollfd p{fd_of(h), events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the error itself
  }
}

}  // namespace

Handle listen_tcp(const std::string &host, int port, int *bound_port) {
  const std::string where = host + ":" + std::to_string(port);
  if (port < 0 || port > 65535) throw std::runtime_error("cannot bind " + where + ": invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *res = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(),
                          &hints, &res);
  if (gai != 0) throw std::runtime_error("cannot bind " + where + ": " + ::gai_strerror(gai));
  int err = 0;
  int fd = -1;
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | kAtomicFlags, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    make_nonblocking(fd);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (kLinuxListener) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
      timeval wait{kAcceptWaitMs / 1000, (kAcceptWaitMs % 1000) * 1000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      // Set once here instead of on every connection.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A connection is taken once its first bytes are there (or after a second
      // without any): its first read does not come back empty and wait again.
      ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) throw std::runtime_error("cannot bind " + where + ": " + std::strerror(err));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  *bound_port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

Accepted accept(Handle listener, Handle *conn, std::string *peer) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int fd = -1;
  for (int round = 0; round < 2; ++round) {
    len = sizeof ss;
#ifdef SOCK_CLOEXEC
    fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr *>(&ss), &len, kAtomicFlags);
#else
    fd = ::accept(fd_of(listener), reinterpret_cast<sockaddr *>(&ss), &len);
#endif
    // Under load a connection is usually pending already: wait only when none is.
    if (fd >= 0 || kLinuxListener || round > 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (!wait_for(listener, POLLIN, kAcceptWaitMs)) return Accepted::kNothing;
  }
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      return Accepted::kBusy;
    if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return Accepted::kClosed;
    return Accepted::kNothing;
  }
  // accept4 already made it non-blocking and close-on-exec: three system calls
  // less for every connection.
  if (kAtomicFlags == 0) make_nonblocking(fd);
  if (!kLinuxListener) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  *conn = fd;
  *peer = peer_name(ss);
  return Accepted::kOk;
}

bool wait_readable(Handle h, int timeout_ms) { return wait_for(h, POLLIN, timeout_ms); }
bool wait_writable(Handle h, int timeout_ms) { return wait_for(h, POLLOUT, timeout_ms); }

long recv(Handle h, char *buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_of(h), buf, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kAgain : kFailed;
  }
}

long send(Handle h, const Piece *pieces, int count, std::string *error) {
  iovec iov[8];
  if (count > 8) count = 8;
  for (int i = 0; i < count; ++i) iov[i] = {const_cast<char *>(pieces[i].data), pieces[i].size};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<decltype(m.msg_iovlen)>(count);
#ifdef MSG_NOSIGNAL
  const int flags = MSG_NOSIGNAL;
#else
  const int flags = 0;
#endif
  for (;;) {
    ssize_t w = ::sendmsg(fd_of(h), &m, flags);
    if (w >= 0) return static_cast<long>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kAgain;
    if (error) *error = std::strerror(errno);
    return kFailed;
  }
}

void shutdown_both(Handle h) { ::shutdown(fd_of(h), SHUT_RDWR); }
bool shutdown_send(Handle h) { return ::shutdown(fd_of(h), SHUT_WR) == 0; }
void close(Handle h) { ::close(fd_of(h)); }

}  // namespace mw::net::sock
