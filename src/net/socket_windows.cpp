// TCP sockets on Windows: Winsock 2 with WSAPoll.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
// winsock2.h first: ws2tcpip.h relies on it.
#include <ws2tcpip.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "net/socket.h"
#include "sys/wide_windows.h"

namespace mw::net::sock {

namespace {

// Turns a Handle back into the Winsock SOCKET it was made from; every function below goes through
// this cast rather than storing a SOCKET.
SOCKET sock_of(Handle h) { return static_cast<SOCKET>(h); }

// Winsock must be started once per process before its first call; it stays up
// until the process ends.
void start_winsock() {
  // std::call_once treats a call that throws as not done, so if WSAStartup fails here, every later
  // call tries again and throws again instead of going on without Winsock.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("Winsock unavailable");
  });
}

// Turns a Winsock or getaddrinfo error code into the system's message text. Trailing line breaks
// and full stops are stripped so the text can sit inside a longer message: an ending of ".\r\n"
// loses all three characters. When the system has no text, the result is "error " followed by the
// code.
std::string reason(int code) {
  wchar_t *text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string out;
  if (n && text) {
    out = narrow(std::wstring_view(text, n));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
      out.pop_back();
  }
  // FormatMessageW allocated this buffer, so it is released with LocalFree whether or not
  // narrowing produced any text.
  if (text) LocalFree(text);
  return out.empty() ? "error " + std::to_string(code) : out;
}

void make_nonblocking(SOCKET s) {
  u_long on = 1;
  // Every socket here is made non-blocking. accept and recv rely on getting WSAEWOULDBLOCK back
  // instead of the call hanging.
  ioctlsocket(s, FIONBIO, &on);
  // Child processes must not inherit the socket.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

std::string peer_name(const sockaddr_storage &ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET) {
    auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "?";
}

bool wait_for(Handle h, SHORT events, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = sock_of(h);
  p.events = events;
  // A negative timeout becomes -1, which WSAPoll treats as waiting without limit.
  int r = WSAPoll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  return r != 0;  // an error is left for the next call to report
}

}  // namespace

// An empty host passes null with AI_PASSIVE, so the socket binds the wildcard address. Port 0 lets
// the system choose a port, and the chosen port comes back through bound_port, which must not be
// null.
Handle listen_tcp(const std::string &host, int port, int *bound_port) {
  start_winsock();
  const std::string where = host + ":" + std::to_string(port);
  if (port < 0 || port > 65535) throw std::runtime_error("cannot bind " + where + ": invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints,
                        &res);
  if (gai != 0) throw std::runtime_error("cannot bind " + where + ": " + reason(gai));
  int err = 0;
  SOCKET s = INVALID_SOCKET;
  // Each resolved address is tried in turn until one both binds and listens. err keeps the last
  // failure, so the thrown message names why the final attempt failed.
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      err = WSAGetLastError();
      continue;
    }
    make_nonblocking(s);
    // SO_REUSEADDR on Windows lets another program take over a port in use;
    // exclusive use refuses that, and Windows binds a port with closing
    // connections regardless.
    BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one),
               sizeof one);
    if (bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 && listen(s, SOMAXCONN) == 0)
      break;
    err = WSAGetLastError();
    closesocket(s);
    s = INVALID_SOCKET;
  }
  freeaddrinfo(res);
  if (s == INVALID_SOCKET) throw std::runtime_error("cannot bind " + where + ": " + reason(err));
  sockaddr_storage ss{};
  int len = sizeof ss;
  // getsockname reports the port actually bound, which differs from port only when port was 0.
  getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len);
  *bound_port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return static_cast<Handle>(s);
}

// When the first accept would block, it is retried once after waiting up to kAcceptWaitMs for the
// listener to become readable. If that wait times out, the result is kNothing, so the caller can
// loop.
Accepted accept(Handle listener, Handle *conn, std::string *peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  SOCKET s = ::accept(sock_of(listener), reinterpret_cast<sockaddr *>(&ss), &len);
  // Under load a connection is usually pending already: wait only when none is.
  // Closing or shutting down the listener does not end the wait here; its time
  // limit does.
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEWOULDBLOCK) {
    if (!wait_for(listener, POLLRDNORM, kAcceptWaitMs)) return Accepted::kNothing;
    // accept overwrites len with the size of the peer address, so len is reset before the second
    // call.
    len = sizeof ss;
    s = ::accept(sock_of(listener), reinterpret_cast<sockaddr *>(&ss), &len);
  }
  if (s == INVALID_SOCKET) {
    int e = WSAGetLastError();
    // Running out of descriptors or buffers is reported as kBusy. Errors that mean the listener is
    // no longer a usable listening socket are reported as kClosed, and anything else as kNothing
    // so the caller tries again.
    if (e == WSAEMFILE || e == WSAENOBUFS) return Accepted::kBusy;
    if (e == WSAEINVAL || e == WSAENOTSOCK || e == WSAEINTR) return Accepted::kClosed;
    return Accepted::kNothing;
  }
  make_nonblocking(s);
  BOOL one = TRUE;
  // Nagle's delay is turned off so that small replies go out at once.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
  *conn = static_cast<Handle>(s);
  *peer = peer_name(ss);
  return Accepted::kOk;
}

bool wait_readable(Handle h, int timeout_ms) { return wait_for(h, POLLRDNORM, timeout_ms); }
bool wait_writable(Handle h, int timeout_ms) { return wait_for(h, POLLWRNORM, timeout_ms); }

long recv(Handle h, char *buf, std::size_t n) {
  // recv takes an int length, so a larger request is capped at 0x7fffffff bytes. A return of 0
  // means the peer closed its side.
  int want = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
  int r = ::recv(sock_of(h), buf, want, 0);
  if (r >= 0) return r;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kAgain : kFailed;
}

long send(Handle h, const Piece *pieces, int count, std::string *error) {
  WSABUF bufs[8];
  // Only the first eight pieces go out in one call, and the returned count covers only their
  // bytes.
  if (count > 8) count = 8;
  for (int i = 0; i < count; ++i) {
    std::size_t size = pieces[i].size > 0x7fffffff ? 0x7fffffff : pieces[i].size;
    bufs[i].len = static_cast<ULONG>(size);
    bufs[i].buf = const_cast<char *>(pieces[i].data);
  }
  DWORD sent = 0;
  if (WSASend(sock_of(h), bufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == 0)
    return static_cast<long>(sent);
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return kAgain;
  // error is optional; it is filled only for real failures, never for kAgain.
  if (error) *error = reason(e);
  return kFailed;
}

void shutdown_both(Handle h) { shutdown(sock_of(h), SD_BOTH); }
bool shutdown_send(Handle h) { return shutdown(sock_of(h), SD_SEND) == 0; }
void close(Handle h) { closesocket(sock_of(h)); }

}  // namespace mw::net::sock
