// The agent log: a local-time stamp, a blank and the message, to standard error
// and to logs/agent.log (rotated to agent.log.1 above 2 MiB). Never throws.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace mw {

inline constexpr std::uintmax_t kLogRotateBytes = 2097152;

void log(std::string_view msg) noexcept;

// Appends `line` to `file`, first moving a file above `rotate_above` bytes to "<file>.1";
// the folder and the file are their owner's alone, as everything in the data directory.
// The caller serialises writers of one file. Never throws.
void append_line(const std::filesystem::path& file, std::string_view line,
                 std::uintmax_t rotate_above) noexcept;

// printf-style convenience: logf("job %s failed: %s", kind, msg).
template <typename... A>
void logf(const char* fmt, const A&... args) noexcept;

namespace detail {
inline const char* c_arg(const std::string& s) { return s.c_str(); }
inline const char* c_arg(const char* s) { return s; }
template <typename T>
inline T c_arg(const T& v) { return v; }
}  // namespace detail

template <typename... A>
void logf(const char* fmt, const A&... args) noexcept {
  try {
    int n = std::snprintf(nullptr, 0, fmt, detail::c_arg(args)...);
    if (n < 0) return;
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, detail::c_arg(args)...);
    out.resize(static_cast<size_t>(n));
    log(out);
  } catch (...) {
  }
}

}  // namespace mw
