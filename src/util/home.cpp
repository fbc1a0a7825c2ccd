#include "util/home.h"

#include <cstdlib>
#include <ctime>
#include <system_error>

#include "sys/sys.h"

namespace fs = std::filesystem;

namespace mw {

namespace {

fs::path home_path() {
  Sys& sys = sys_default();
  if (auto h = sys.getenv("MW_HOME"); h && !h->empty()) return fs::absolute(fs::path(*h));
  if (sys.flavor() == Flavor::Windows) {
    auto app = sys.getenv("APPDATA");
    fs::path base = (app && !app->empty()) ? fs::path(*app) : fs::path(sys.home_dir());
    return base / "Marrowick";
  }
  if (sys.os_name() == "Darwin")
    return fs::path(sys.home_dir()) / "Library" / "Application Support" / "Marrowick";
  auto xdg = sys.getenv("XDG_CONFIG_HOME");
  fs::path base = (xdg && !xdg->empty()) ? fs::path(*xdg) : fs::path(sys.home_dir()) / ".config";
  return base / "marrowick";
}

}  // namespace

fs::path home() {
  fs::path p = home_path().lexically_normal();
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

fs::path path(std::initializer_list<std::string> names) {
  fs::path p = home();
  for (const auto& n : names) p /= n;
  return p;
}

void ensure() {
  fs::path h = home();
  for (const char* d : {"cache", "logs", "tmp"}) fs::create_directories(h / d);
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string local_time(std::int64_t t, const char* fmt) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string utc_time(std::int64_t t, const char* fmt) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace mw
