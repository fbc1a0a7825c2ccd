#include "net/tls_roots.h"

#include <mutex>

namespace mw::net::detail {
namespace {

std::mutex g_mu;
bool g_loaded = false;
std::shared_ptr<const ExtraRoots> g_roots;

}  // namespace

std::shared_ptr<const ExtraRoots> extra_roots() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_loaded) {
    g_roots = load_extra_roots();
    g_loaded = true;
  }
  return g_roots;
}

void reset_extra_roots() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_loaded = false;
  g_roots.reset();
}

}  // namespace mw::net::detail
