// Internal to net/: the state a server shares with its threads, the registry that caps
// and evicts connections, and the count of threads waiting on the listener. The
// threads hold a shared_ptr to it, so it outlives the HttpServer that made it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "net/http_server.h"
#include "net/socket.h"

namespace mw::net::detail {

// Where a connection stands, for the registry's choice of whom to push out.
enum class ConnState {
  kIdle,  // waiting for the first byte of a request
  kHead,  // its request head has started but is not complete
  kBusy,  // its request is being handled (or its body drained)
};

struct ConnSlot {
  sock::Handle fd;
  std::atomic<ConnState> state{ConnState::kIdle};
  bool evicted = false;  // shut down by the registry; its thread is ending
  explicit ConnSlot(sock::Handle f) : fd(f) {}
};

class ServerCore {
 public:
  ServerCore(Handler h, ServerOptions o) : handler(std::move(h)), opts(std::move(o)) {}

  // Registers a new connection. At the cap, one that is not being handled is shut
  // down to make room (evict_one); when every one is busy the new one is refused (false).
  bool admit(sock::Handle fd, std::list<ConnSlot>::iterator* slot);
  // Shuts down the oldest idle connection, else the oldest one still in its request
  // head: a client that takes its time over a head must not hold a place that a prompt
  // one needs. False when every connection is busy.
  bool evict_one();
  // Unregisters; the caller closes the socket afterwards, never before, so the
  // registry never shuts down a descriptor that was reused.
  void leave(std::list<ConnSlot>::iterator slot);
  // Shuts down every idle connection (used by stop()), or every one (`all`), which
  // makes a handler's pending read or write fail at once.
  void close_idle(bool all = false);
  std::size_t connections();

  // Handler calls are counted so that the server's owner can outlive them: after
  // close_handlers() no call starts (begin_handler() is false) and close_handlers()
  // returns once the calls in progress have ended.
  bool begin_handler();
  void end_handler();
  void close_handlers();

  // Threads count themselves while they wait in accept, so that the listener is closed
  // only once none can touch it, and so that the one taking the last waiting place can
  // start another. enter_accept() is false once stopping is set (the thread must not
  // wait then); leave_accept() is true when no other thread is left waiting.
  bool enter_accept();
  bool leave_accept();
  // After stopping is set: returns once no thread waits in accept.
  void wait_accepts_ended();

  const Handler handler;
  const ServerOptions opts;
  std::atomic<bool> stopping{false};
  sock::Handle listener = sock::kNone;  // set before the first thread starts

 private:
  bool evict_locked();  // evict_one() with mu_ held

  std::atomic<int> accepting_{0};
  std::mutex accept_mu_;
  std::condition_variable accept_cv_;

  std::mutex mu_;
  std::list<ConnSlot> conns_;
  std::size_t evicted_ = 0;

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  std::size_t calls_ = 0;
  bool calls_closed_ = false;
};

// Serves one accepted connection until it closes, on the thread that accepted it.
void serve_connection(std::shared_ptr<ServerCore> core, std::list<ConnSlot>::iterator slot,
                      sock::Handle fd, std::string peer);

}  // namespace mw::net::detail
