/*
 * Sets only LC_CTYPE to C.UTF-8; true when the C library accepts it.
 */
#include <clocale>

#include "util/locale.h"

namespace mw {

bool use_utf8_locale() { return std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr; }

}  // namespace mw
