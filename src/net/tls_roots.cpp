#include "net/tls_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "sys/sys.h"
#include "util/fileio.h"
#include "util/fspath.h"

namespace mw::net::detail {
namespace {

std::mutex g_mu;
bool g_loaded = false;
std::shared_ptr<const ExtraRoots> g_roots;

std::shared_ptr<const ExtraRoots> load() {
  std::optional<std::string> path = sys_default().getenv("MW_CA_BUNDLE");
  if (!path || path->empty()) return nullptr;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fs_path(*path), ec)) return nullptr;
  auto roots = std::make_shared<ExtraRoots>();
  if (FILE* f = open_file(*path, "rb")) {
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) roots->certs.push_back(c);
    std::fclose(f);
    ERR_clear_error();  // the read loop ends on an expected "no start line"
  }
  if (roots->certs.empty())
    roots->error = "no certificate could be read from MW_CA_BUNDLE file " + *path;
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
