/*
 * Loads the extra CA bundle named by MW_CA_BUNDLE at most once between resets and hands the same
 * shared result to every caller. extra_roots checks the cache under g_mu and calls load only on
 * first use; reset_extra_roots clears the cache so the next call reads the variable and the file
 * again.
 */
#include "net/tls_roots.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "sys/sys.h"
#include "util/fspath.h"

namespace mw::net::detail {
namespace {

std::mutex g_mu;
// g_loaded is kept apart from g_roots because null is a valid cached answer; without this flag an
// unset variable would be re-read on every call.
bool g_loaded = false;
std::shared_ptr<const ExtraRoots> g_roots;

std::shared_ptr<const ExtraRoots> load() {
  std::optional<std::string> path = sys_default().getenv("MW_CA_BUNDLE");
  if (!path || path->empty()) return nullptr;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fs_path(*path), ec)) return nullptr;
  std::ifstream in(fs_path(*path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto roots = std::make_shared<ExtraRoots>();
  roots->certs = parse_certs(text.str());
  if (!roots->certs) roots->error = "no certificate could be read from MW_CA_BUNDLE file " + *path;
  return roots;
}

}  // namespace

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
