// The drive's one crossing from UTF-8 text to std::filesystem::path and back,
// so a Chinese file name reaches the system through the wide calls on Windows.
// util is getting the same pair for the whole program; this one goes once that
// lands.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace mw::dav {

inline std::filesystem::path fs_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace mw::dav
