#include <iconv.h>

#include "util/codepage.h"

namespace mw {

std::optional<std::string> decode_codepages(std::string_view raw) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(raw.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  // Every GBK character is at most two bytes and becomes at most three in UTF-8, so
  // the buffer never runs out; any stop is an invalid or incomplete sequence.
  size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

}  // namespace mw
