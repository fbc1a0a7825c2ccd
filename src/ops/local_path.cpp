// Which local paths a migration may take out and write back. Both directions ask the
// same question, so a file only leaves the disk when its path will be accepted again
// on the way back.
#include <cctype>

#include "ops/ops.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/text.h"

namespace mw::ops {

namespace {

// Bytes of the control character at s[i] (C0, DEL, or C1: U+0080 to U+009F, encoded
// C2 80 to C2 9F); 0 when there is none.
std::size_t control_at(const std::string& s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

bool has_control(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (control_at(s, i)) return true;
  return false;
}

bool drive_letter_path(const std::string& p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         p[2] == '\\';
}

// A share path is only trusted below a folder the user chose to index: a manifest or
// a service log naming some other host would otherwise make the agent connect there.
bool under_a_root(const std::string& p, Host& h) {
  if (!h.roots) return false;
  std::string key = lower(p);
  for (const std::string& r : h.roots()) {
    std::string rk = lower(r);
    while (!rk.empty() && rk.back() == '\\') rk.pop_back();
    if (rk.rfind("\\\\", 0) != 0 || rk.size() <= 2) continue;
    if (key.size() > rk.size() + 1 && key.compare(0, rk.size(), rk) == 0 && key[rk.size()] == '\\')
      return true;
  }
  return false;
}

}  // namespace

bool printable(const std::string& p) { return valid_utf8(p) && !has_control(p); }

bool restorable(Host& h, const std::string& p) {
  if (p.empty() || !printable(p)) return false;
  bool absolute = false;
  if (h.sys.flavor() == Flavor::Windows)
    absolute = drive_letter_path(p) || (p.rfind("\\\\", 0) == 0 && under_a_root(p, h));
  else
    absolute = p[0] == '/';
  if (!absolute) return false;
  try {
    return native(p, h.sys) == p;
  } catch (const std::exception&) {
    return false;
  }
}

std::string user_path(Host& h, const std::string& path) {
  if (!printable(path)) throw AgentError("路径无效");
  return native(path, h.sys);
}

std::string shown_path(const std::string& p) {
  std::string s = u8replace(p), out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::size_t n = control_at(s, i)) {
      out += '?';
      i += n - 1;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace mw::ops
