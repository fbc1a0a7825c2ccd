/*
 * Builds the User-Agent text from MW_VERSION, the Sys's OS name and a compiler label chosen by
 * predefined macros at build time.
 */
#include <string>

#include "remote/api.h"

namespace mw::remote {

namespace {

// The compiler that built the agent, as "<name> <version>".
std::string compiler() {
// Two-level stringizing makes the macro's value, not its name, into the string literal.
#define MW_STR2(x) #x
#define MW_STR(x) MW_STR2(x)
#if defined(__clang__)
  return "Clang " MW_STR(__clang_major__) "." MW_STR(__clang_minor__) "." MW_STR(
      __clang_patchlevel__);
#elif defined(__GNUC__)
  return "GCC " MW_STR(__GNUC__) "." MW_STR(__GNUC_MINOR__) "." MW_STR(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  return "MSVC " MW_STR(_MSC_FULL_VER);
#else
  return "C++ " MW_STR(__cplusplus);
#endif
#undef MW_STR
#undef MW_STR2
}

}  // namespace

std::string ua(Sys& sys) {
  return std::string("Marrowick-Agent/") + MW_VERSION + " (" + sys.os_name() + "; " + compiler() +
         ")";
}

}  // namespace mw::remote
