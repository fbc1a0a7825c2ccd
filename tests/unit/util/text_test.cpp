#include "util/text.h"

#include <gtest/gtest.h>

#include "util/crypto.h"

using namespace mw;

TEST(Text, LowerTrimAndCut) {
  EXPECT_EQ(lower("ABC.PDF"), "abc.pdf");
  EXPECT_EQ(lower("ÄÖÜ ΣΑΣ Ж"), "äöü σασ ж");  // not ASCII-only
  EXPECT_EQ(lower("中文"), "中文");
  EXPECT_EQ(lower(std::string("A\xff" "B")), std::string("a\xff" "b"));  // bad bytes pass through
  EXPECT_EQ(trim(" \t a b \n\xe3\x80\x80"), "a b");  // ideographic space too
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(u8cut("中文字", 2), "中文");
  EXPECT_EQ(u8len("a中"), 2u);
}

TEST(Text, LowerIsTheSimpleUnicodeMappingEverywhere) {
  // Cases the C runtimes disagree on: stride-2 blocks, one-way mappings, letters outside
  // the Basic Multilingual Plane, and characters that must stay as they are.
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"ĀĂĄ", "āăą"},          // alternating capital/small pairs
      {"İ", "i"},              // simple mapping: one code point, no combining dot
      {"ẞ", "ß"},              // capital sharp s
      {"Ǆǅ", "ǆǆ"},            // title case folds to small
      {"ⅫⒶ", "ⅻⓐ"},            // Roman numerals, circled letters
      {"ＡＢＣ", "ａｂｃ"},    // full-width Latin
      {"𐐀𐐁", "𐐨𐐩"},          // Deseret, four bytes each
      {"ß ς ﬀ ǈ", "ß ς ﬀ ǉ"},  // small letters stay; only ǈ changes
      {"ΆΈΉ", "άέή"},
      {"Ꭰ", "ꭰ"},              // Cherokee maps up into U+AB70
  };
  for (const Case& c : cases) EXPECT_EQ(lower(c.in), c.want) << c.in;
}

TEST(Text, WholeNumbers) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  };
  std::vector<Case> cases = {{"42", 42},   {" -7 ", -7}, {"+3", 3},  {"", std::nullopt},
                             {"1.5", std::nullopt}, {"12ab", std::nullopt}, {"-", std::nullopt},
                             {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
                             {"-9223372036854775808", INT64_MIN}, {"١٢", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(parse_int(c.in), c.want) << c.in;
}

TEST(Text, PercentDecoding) {
  EXPECT_EQ(pct_decode("/api/%E4%B8%AD%2f"), "/api/中/");
  EXPECT_EQ(pct_decode("a+b%"), "a+b%");
  EXPECT_EQ(pct_decode("a+b%zz", true), "a b%zz");
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(b64("中文"), "5Lit5paH");
  EXPECT_EQ(b64_decode("5Lit5paH"), "中文");
  EXPECT_THROW(b64_decode("abc"), std::runtime_error);
  EXPECT_EQ(b64url(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(random_hex(8).size(), 16u);
  std::string u = uuid_hex();
  EXPECT_EQ(u.size(), 32u);
  EXPECT_EQ(u[12], '4');
}
