#ifdef _WIN32
#include <chrono>
#include <filesystem>

#include "scan/folder.h"

namespace fs = std::filesystem;

namespace mw::scan {

namespace {

fs::path to_path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string to_utf8(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

Folder::Folder(const std::string& path) : path_(path) {
  std::error_code ec;
  auto* it = new fs::directory_iterator(to_path(path), fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    delete it;
    return;
  }
  handle_ = it;
}

Folder::~Folder() { delete static_cast<fs::directory_iterator*>(handle_); }

bool Folder::ok() const { return handle_ != nullptr; }

std::vector<Listed> Folder::list() {
  std::vector<Listed> out;
  if (!handle_) return out;
  auto& it = *static_cast<fs::directory_iterator*>(handle_);
  std::error_code ec;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    Listed l;
    try {
      l.name = to_utf8(e.path().filename());
    } catch (const std::exception&) {
      // A name Windows holds as broken UTF-16 cannot become a path we could give back.
      l.name = std::string("\xff", 1);
    }
    std::error_code tec;
    if (e.is_symlink(tec)) {
      if (e.is_directory(tec)) l.type = Listed::Type::DirLink;
    } else if (e.is_directory(tec)) {
      l.type = Listed::Type::Dir;
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::optional<Status> Folder::stat(const std::string& name) const {
  std::error_code ec;
  fs::path p = to_path(path_) / to_path(name);
  fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  Status s;
  s.regular = fs::is_regular_file(st);
  if (s.regular) {
    auto n = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    s.size = static_cast<std::int64_t>(n);
  }
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(t);
  s.mtime = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return s;
}

}  // namespace mw::scan
#endif
