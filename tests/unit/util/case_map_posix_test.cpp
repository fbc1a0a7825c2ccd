// The built-in case table agrees with the C library's Unicode locale for every code
// point, so the table cannot drift from the mapping the Linux agent used before it.
#include <locale.h>
#include <wctype.h>

#include <gtest/gtest.h>

#include "util/case_map.h"

TEST(CaseMap, MatchesTheCUtf8Locale) {
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!loc) GTEST_SKIP() << "no C.UTF-8 locale";
  int differ = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    auto want = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    if (mw::lower_code_point(cp) != want && ++differ <= 10)
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(cp) << ": "
                    << static_cast<unsigned>(mw::lower_code_point(cp)) << " vs "
                    << static_cast<unsigned>(want);
  }
  freelocale(loc);
  EXPECT_EQ(differ, 0);
}
