#include <dlfcn.h>

#include "sys/shared_lib.h"

namespace mw {

namespace {

std::string last_error() {
  const char* why = ::dlerror();
  return why ? why : "unknown error";
}

}  // namespace

void* SharedLib::load() {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle_) return handle_;
  // Lazy binding: the library's own calls are resolved as they are first made, so
  // loading costs only what the functions used need. Local: its symbols never
  // interpose on those of the program or of other libraries.
  void* h = ::dlopen(name_.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) throw LibraryError("cannot load " + name_ + " (" + last_error() + ")");
  handle_ = h;
  return h;
}

void* SharedLib::symbol(const char* symbol) {
  void* h = load();
  ::dlerror();  // a null symbol is only an error when dlerror() says so
  void* p = ::dlsym(h, symbol);
  if (!p)
    throw LibraryError(std::string(symbol) + " is missing from " + name_ + " (" + last_error() +
                       ")");
  return p;
}

}  // namespace mw
