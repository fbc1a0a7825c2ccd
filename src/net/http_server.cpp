// The listening socket, the threads that accept and serve, and the connection registry.
// The per-request protocol lives in http_connection.cpp, the only file that includes Beast.
#include "net/http_server.h"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "net/server_core.h"
#include "net/socket.h"
#include "sys/process.h"

namespace mw::net {
namespace detail {

bool ServerCore::admit(sock::Handle fd, std::list<ConnSlot>::iterator* slot) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::size_t cap = opts.max_connections == 0 ? 1 : opts.max_connections;
  if (conns_.size() - evicted_ >= cap) {
    // Evicted connections still hold a thread until they notice; never let them pile up.
    if (conns_.size() >= 2 * cap) return false;
    if (!evict_locked()) return false;
  }
  conns_.emplace_back(fd);
  *slot = std::prev(conns_.end());
  return true;
}

bool ServerCore::evict_one() {
  std::lock_guard<std::mutex> lock(mu_);
  return evict_locked();
}

bool ServerCore::evict_locked() {
  for (ConnState which : {ConnState::kIdle, ConnState::kHead}) {
    for (ConnSlot& s : conns_) {
      if (!s.evicted && s.state.load() == which) {
        sock::shutdown_both(s.fd);
        s.evicted = true;
        ++evicted_;
        return true;
      }
    }
  }
  return false;
}

void ServerCore::leave(std::list<ConnSlot>::iterator slot) {
  std::lock_guard<std::mutex> lock(mu_);
  if (slot->evicted) --evicted_;
  conns_.erase(slot);
}

void ServerCore::close_idle(bool all) {
  std::lock_guard<std::mutex> lock(mu_);
  for (ConnSlot& s : conns_) {
    if (!s.evicted && (all || s.state.load() == ConnState::kIdle)) {
      sock::shutdown_both(s.fd);
      s.evicted = true;
      ++evicted_;
    }
  }
}

std::size_t ServerCore::connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

bool ServerCore::begin_handler() {
  std::lock_guard<std::mutex> lock(calls_mu_);
  if (calls_closed_) return false;
  ++calls_;
  return true;
}

void ServerCore::end_handler() {
  std::lock_guard<std::mutex> lock(calls_mu_);
  if (--calls_ == 0) calls_cv_.notify_all();
}

void ServerCore::close_handlers() {
  std::unique_lock<std::mutex> lock(calls_mu_);
  calls_closed_ = true;
  calls_cv_.wait(lock, [this] { return calls_ == 0; });
}

bool ServerCore::enter_accept() {
  accepting_.fetch_add(1);
  if (!stopping.load()) return true;
  leave_accept();
  return false;
}

bool ServerCore::leave_accept() {
  const bool last = accepting_.fetch_sub(1) == 1;
  if (last && stopping.load()) {
    std::lock_guard<std::mutex> lock(accept_mu_);
    accept_cv_.notify_all();
  }
  return last;
}

void ServerCore::wait_accepts_ended() {
  std::unique_lock<std::mutex> lock(accept_mu_);
  accept_cv_.wait(lock, [this] { return accepting_.load() == 0; });
}

namespace {

// A spare thread that found no connection for this long ends, while another one waits.
constexpr auto kSpareIdle = std::chrono::seconds(60);

void accept_and_serve(std::shared_ptr<ServerCore> core, std::string name, std::string spare_name,
                      bool keep);

// Throws std::system_error when the system starts no more threads.
void start_thread(const std::shared_ptr<ServerCore>& core, const std::string& name,
                  const std::string& spare_name, bool keep) {
  std::thread(accept_and_serve, core, name, spare_name, keep).detach();
}

// Every thread waits in accept itself and serves the connection it takes, as web servers
// do: handing each connection to another thread cost a wake-up and a sleep per request.
// A thread that takes a connection while no other waits starts one first, so a slow
// answer (a job start, a large body, a file transfer) never leaves the listener unwatched.
// `keep`: the first thread, which never ends on its own.
void accept_and_serve(std::shared_ptr<ServerCore> core, std::string name, std::string spare_name,
                      bool keep) {
  if (!name.empty()) name_this_thread(name);
  auto idle_since = std::chrono::steady_clock::now();
  while (core->enter_accept()) {
    sock::Handle fd = sock::kNone;
    std::string peer;
    sock::Accepted got = sock::accept(core->listener, &fd, &peer);
    const bool last = core->leave_accept();
    if (got == sock::Accepted::kClosed) break;
    if (got == sock::Accepted::kBusy) {
      // Out of descriptors: free one held by a connection that is doing nothing useful
      // (its thread closes it), so that a prompt client is still served, and back off
      // instead of spinning on the pending connection.
      core->evict_one();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (got != sock::Accepted::kOk) {
      if (!keep && !last && std::chrono::steady_clock::now() - idle_since >= kSpareIdle) break;
      continue;
    }
    if (last && !core->stopping.load()) {
      try {
        start_thread(core, spare_name, spare_name, false);
      } catch (const std::system_error&) {
        // This connection is still served; the listener waits until it is done.
      }
    }
    std::list<ConnSlot>::iterator slot;
    if (core->admit(fd, &slot)) {
      serve_connection(core, slot, fd, std::move(peer));
    } else {
      sock::close(fd);
    }
    idle_since = std::chrono::steady_clock::now();
  }
}

}  // namespace
}  // namespace detail

struct HttpServer::Impl {
  std::shared_ptr<detail::ServerCore> core;
  std::mutex mu;
  sock::Handle listen_fd = sock::kNone;
  int port = 0;
  bool started = false;
  bool stopped = false;
};

HttpServer::HttpServer(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->core = std::make_shared<detail::ServerCore>(std::move(handler), std::move(opts));
}

HttpServer::~HttpServer() {
  stop();
  // The handler may use objects that die with the server's owner: no call may run past
  // this point. Shutting every connection down makes calls blocked on the client
  // return at once.
  impl_->core->close_idle(true);
  impl_->core->close_handlers();
}

int HttpServer::bind(const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->listen_fd != sock::kNone || impl_->stopped)
    throw std::logic_error("server already bound");
  impl_->listen_fd = sock::listen_tcp(host, port, &impl_->port);
  return impl_->port;
}

void HttpServer::start(const std::string& thread_name) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->listen_fd == sock::kNone) throw std::logic_error("server not bound");
  if (impl_->started) throw std::logic_error("server already started");
  impl_->core->listener = impl_->listen_fd;
  detail::start_thread(impl_->core, thread_name, thread_name.substr(0, 10) + "-conn", true);
  impl_->started = true;
}

void HttpServer::stop() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->core->stopping.store(true);
  if (impl_->listen_fd != sock::kNone) {
    sock::shutdown_both(impl_->listen_fd);
    // A descriptor closed under a waiting thread could be reused for another file.
    impl_->core->wait_accepts_ended();
    sock::close(impl_->listen_fd);
  }
  impl_->listen_fd = sock::kNone;
  impl_->core->close_idle();
}

int HttpServer::port() const { return impl_->port; }

}  // namespace mw::net
