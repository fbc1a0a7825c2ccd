#include <clocale>

#include "util/locale.h"

namespace mw {

// The universal C runtime knows ".UTF-8" (Windows 10 1803 on); msvcrt refuses it, and
// the archive writer then needs its own character set option for member names.
bool use_utf8_locale() { return std::setlocale(LC_CTYPE, ".UTF-8") != nullptr; }

}  // namespace mw
