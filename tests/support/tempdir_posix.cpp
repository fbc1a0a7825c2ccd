// The POSIX side of the test helpers: mkdtemp, setenv, BSD sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace mw::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "mwtest-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder, accessible only to its owner.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
  // An existing but empty variable still counts as present and is restored as empty.
  if (const char* o = std::getenv(name.c_str())) {
    had_ = true;
    old_ = o;
  }
  if (value) ::setenv(name.c_str(), value, 1);
  else ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

// Binding to port 0 lets the kernel pick a free port. Closing the socket releases it, so another
// process may take it before the caller binds.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace mw::test
