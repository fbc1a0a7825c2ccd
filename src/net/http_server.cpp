// The listening socket, the accept loop and the connection registry. The per-request
// protocol lives in http_connection.cpp, the only file that includes Beast.
#include "net/http_server.h"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "net/server_core.h"
#include "net/socket.h"
#include "net/thread_cache.h"
#include "sys/process.h"

namespace mw::net {
namespace detail {

bool ServerCore::admit(sock::Handle fd, std::list<ConnSlot>::iterator* slot) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::size_t cap = opts.max_connections == 0 ? 1 : opts.max_connections;
  if (conns_.size() - evicted_ >= cap) {
    // Evicted connections still hold a thread until they notice; never let them pile up.
    if (conns_.size() >= 2 * cap) return false;
    bool made_room = false;
    for (ConnSlot& s : conns_) {
      if (!s.evicted && s.idle.load()) {
        sock::shutdown_both(s.fd);
        s.evicted = true;
        ++evicted_;
        made_room = true;
        break;
      }
    }
    if (!made_room) return false;
  }
  conns_.emplace_back(fd);
  *slot = std::prev(conns_.end());
  return true;
}

void ServerCore::leave(std::list<ConnSlot>::iterator slot) {
  std::lock_guard<std::mutex> lock(mu_);
  if (slot->evicted) --evicted_;
  conns_.erase(slot);
}

void ServerCore::close_idle(bool all) {
  std::lock_guard<std::mutex> lock(mu_);
  for (ConnSlot& s : conns_) {
    if (!s.evicted && (all || s.idle.load())) {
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

namespace {

void accept_loop(std::shared_ptr<ServerCore> core, sock::Handle lfd, std::string name) {
  if (!name.empty()) name_this_thread(name);
  // A parked connection thread ends after a minute without work.
  ThreadCache threads(name.substr(0, 10) + "-conn", 60000);
  // Under load connections queue up: take one while there is one and wait only
  // when none is pending, instead of a wait before every accept.
  bool wait = false;
  while (!core->stopping.load()) {
    if (wait) {
      // The time-out is only a safety net: stop() shuts the listener down,
      // which wakes the wait where the system allows it (not on Windows).
      bool ready = sock::wait_readable(lfd, 500);
      if (core->stopping.load()) break;
      if (!ready) continue;
    }
    sock::Handle fd = sock::kNone;
    std::string peer;
    sock::Accepted got = sock::accept(lfd, &fd, &peer);
    wait = got == sock::Accepted::kNothing;
    if (got == sock::Accepted::kClosed) break;
    if (got == sock::Accepted::kBusy) {
      // Out of descriptors: back off instead of spinning on the pending connection.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (got != sock::Accepted::kOk) continue;
    std::list<ConnSlot>::iterator slot;
    if (!core->admit(fd, &slot)) {
      sock::close(fd);
      continue;
    }
    try {
      threads.run([core, slot, fd, peer = std::move(peer)]() mutable {
        serve_connection(std::move(core), slot, fd, std::move(peer));
      });
    } catch (const std::system_error&) {
      core->leave(slot);
      sock::close(fd);
    }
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
  std::thread accept_thread;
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
  impl_->started = true;
  impl_->accept_thread = std::thread(detail::accept_loop, impl_->core, impl_->listen_fd, thread_name);
}

void HttpServer::stop() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->core->stopping.store(true);
  if (impl_->listen_fd != sock::kNone) sock::shutdown_both(impl_->listen_fd);
  if (impl_->accept_thread.joinable()) {
    if (impl_->accept_thread.get_id() == std::this_thread::get_id())
      impl_->accept_thread.detach();
    else
      impl_->accept_thread.join();
  }
  if (impl_->listen_fd != sock::kNone) sock::close(impl_->listen_fd);
  impl_->listen_fd = sock::kNone;
  impl_->core->close_idle();
}

int HttpServer::port() const { return impl_->port; }

}  // namespace mw::net
