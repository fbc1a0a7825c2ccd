// Plain TCP sockets for the HTTP server: the one place where net/ meets the
// system's socket calls (socket_posix.cpp, socket_windows.cpp with Winsock;
// CMake picks one). Every connection made here is non-blocking; callers wait
// with wait_readable/_writable, whose time-outs are in milliseconds (negative:
// no limit). All calls are thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace mw::net::sock {

// A descriptor on POSIX, a SOCKET on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

// One buffer of a gathered send.
struct Piece {
  const char *data;
  std::size_t size;
};

// Listens on host:port (port 0: any free one) with address reuse, so a port
// whose old connections are still closing can be bound again (on Windows:
// exclusive use, which is what its default already allows). Stores the bound
// port. Throws std::runtime_error "cannot bind host:port: <reason>".
Handle listen_tcp(const std::string &host, int port, int *bound_port);

// The longest single wait of accept().
inline constexpr int kAcceptWaitMs = 500;

enum class Accepted {
  kOk,       // *conn and *peer are set; the socket is non-blocking with Nagle off
  kNothing,  // none came within the wait, or it went away before it was taken
  kBusy,     // out of descriptors or memory: back off before trying again
  kClosed,   // the listener was shut down or closed
};
// Waits up to kAcceptWaitMs for a connection and takes it; `peer` becomes
// "address:port" ("[v6]:port"). Several threads may wait on one listener: each
// connection goes to one of them, and where the system allows (Linux) only
// that one wakes. shutdown_both() on the listener ends the waits at once where
// the system wakes them (Linux), otherwise when their wait runs out.
Accepted accept(Handle listener, Handle *conn, std::string *peer);

// True when the socket can be read (or has hit its end or an error) / written
// within the time; false on time-out.
bool wait_readable(Handle h, int timeout_ms);
bool wait_writable(Handle h, int timeout_ms);

inline constexpr long kAgain = -1;   // nothing can be moved without waiting
inline constexpr long kFailed = -2;  // the connection is broken
// Reads up to n bytes: the count, 0 at the end of the stream, kAgain or
// kFailed.
long recv(Handle h, char *buf, std::size_t n);
// Sends what the socket takes now of the pieces, in order, never raising
// SIGPIPE: the byte count, kAgain or kFailed (then `error` holds the system's
// reason).
long send(Handle h, const Piece *pieces, int count, std::string *error);

// Ends both directions: any wait on the socket, in any thread, wakes up.
void shutdown_both(Handle h);
// Ends our direction only (the peer reads the end of stream). False when it
// failed.
bool shutdown_send(Handle h);
void close(Handle h);

}  // namespace mw::net::sock
