// The listening socket, the accept loop and the connection registry. The per-request
// protocol lives in http_connection.cpp, the only file that includes Beast.
#include "net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "net/server_core.h"

namespace mw::net {
namespace detail {

bool ServerCore::admit(int fd, std::list<ConnSlot>::iterator* slot) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::size_t cap = opts.max_connections == 0 ? 1 : opts.max_connections;
  if (conns_.size() - evicted_ >= cap) {
    // Evicted connections still hold a thread until they notice; never let them pile up.
    if (conns_.size() >= 2 * cap) return false;
    bool made_room = false;
    for (ConnSlot& s : conns_) {
      if (!s.evicted && s.idle.load()) {
        ::shutdown(s.fd, SHUT_RDWR);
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

void ServerCore::close_idle() {
  std::lock_guard<std::mutex> lock(mu_);
  for (ConnSlot& s : conns_) {
    if (!s.evicted && s.idle.load()) {
      ::shutdown(s.fd, SHUT_RDWR);
      s.evicted = true;
      ++evicted_;
    }
  }
}

std::size_t ServerCore::connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

namespace {

std::string peer_name(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

void name_thread(const std::string& name) {
  if (name.empty()) return;
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void accept_loop(std::shared_ptr<ServerCore> core, int lfd, std::string name) {
  name_thread(name);
  const std::string conn_name = name.substr(0, 10) + "-conn";
  while (!core->stopping.load()) {
    pollfd p{lfd, POLLIN, 0};
    // The timeout is only a safety net: stop() shuts the listener down, which wakes poll.
    int r = ::poll(&p, 1, 500);
    if (core->stopping.load()) break;
    if (r <= 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: back off instead of spinning on the pending connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else if (errno == EINVAL || errno == EBADF) {
        break;  // the listener was shut down
      }
      continue;
    }
    std::list<ConnSlot>::iterator slot;
    if (!core->admit(fd, &slot)) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::thread([core, slot, fd, peer = peer_name(ss), conn_name]() mutable {
        name_thread(conn_name);
        serve_connection(std::move(core), slot, fd, std::move(peer));
      }).detach();
    } catch (const std::system_error&) {
      core->leave(slot);
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace detail

struct HttpServer::Impl {
  std::shared_ptr<detail::ServerCore> core;
  std::mutex mu;
  int listen_fd = -1;
  int port = 0;
  bool started = false;
  bool stopped = false;
  std::thread accept_thread;
};

HttpServer::HttpServer(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->core = std::make_shared<detail::ServerCore>(std::move(handler), std::move(opts));
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->listen_fd >= 0 || impl_->stopped) throw std::logic_error("server already bound");
  if (port < 0 || port > 65535) throw std::runtime_error("invalid port " + std::to_string(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string where = host + ":" + std::to_string(port);
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(),
                          &hints, &res);
  if (gai != 0) throw std::runtime_error("cannot bind " + where + ": " + ::gai_strerror(gai));
  int err = 0;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) throw std::runtime_error("cannot bind " + where + ": " + std::strerror(err));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->port = ss.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->listen_fd = fd;
  return impl_->port;
}

void HttpServer::start(const std::string& thread_name) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->listen_fd < 0) throw std::logic_error("server not bound");
  if (impl_->started) throw std::logic_error("server already started");
  impl_->started = true;
  impl_->accept_thread = std::thread(detail::accept_loop, impl_->core, impl_->listen_fd, thread_name);
}

void HttpServer::stop() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->core->stopping.store(true);
  if (impl_->listen_fd >= 0) ::shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->accept_thread.joinable()) {
    if (impl_->accept_thread.get_id() == std::this_thread::get_id())
      impl_->accept_thread.detach();
    else
      impl_->accept_thread.join();
  }
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
  impl_->core->close_idle();
}

int HttpServer::port() const { return impl_->port; }

}  // namespace mw::net
