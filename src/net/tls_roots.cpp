#include "net/tls_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace mw::net::detail {
namespace {

std::mutex g_mu;
bool g_loaded = false;
std::shared_ptr<const ExtraRoots> g_roots;

std::shared_ptr<const ExtraRoots> load() {
  const char* path = std::getenv("MW_CA_BUNDLE");
  if (!path || !*path) return nullptr;
  struct stat st{};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto roots = std::make_shared<ExtraRoots>();
  if (FILE* f = std::fopen(path, "rb")) {
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) roots->certs.push_back(c);
    std::fclose(f);
    ERR_clear_error();  // the read loop ends on an expected "no start line"
  }
  if (roots->certs.empty())
    roots->error = std::string("no certificate could be read from MW_CA_BUNDLE file ") + path;
  return roots;
}

}  // namespace

ExtraRoots::~ExtraRoots() {
  for (X509* c : certs) X509_free(c);
}

std::shared_ptr<const ExtraRoots> extra_roots() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_loaded) {
    g_roots = load();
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
