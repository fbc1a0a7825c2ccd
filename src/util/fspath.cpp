/*
 * Converts between UTF-8 text and paths by copying the bytes through std::u8string, so char8_t
 * decides the encoding.
 */
#include "util/fspath.h"

namespace mw {

std::filesystem::path fs_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace mw
