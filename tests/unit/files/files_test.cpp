// Extensions and kinds, sizes, safe names, the URL test, passwords, output decoding.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/fake_windows.h"
#include "util/files.h"
#include "util/text.h"

namespace mw {
namespace {

// The running POSIX layer, named for what the tests use it as.
class PosixSys : public SysWrapper {
 public:
  PosixSys() : SysWrapper(sys_default()) {}
  Flavor flavor() const override { return Flavor::Posix; }
};

TEST(Ext, FromTheLastDotOfTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.tar.gz", ".gz"},  {"REPORT.PDF", ".pdf"}, {".bashrc", ""},     {"README", ""},
      {"name.", "."},       {"/x.d/file", ""},      {"/x/y.Z", ".z"},    {"..hidden", ""},
      {"...a.b", ".b"},     {"", ""},               {"照片.JPG", ".jpg"}, {"Ä.ÖL", ".öl"},
      {"/dir/.env.LOCAL", ".local"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ext(in), want) << in;
}

TEST(Ext, ComponentsEndAtTheSeparatorsOfTheSysFlavour) {
  // The same text on the two flavours: a backslash ends a component only on Windows,
  // whatever system the agent itself was built for.
  FakeWindows win;
  PosixSys posix;
  struct Case {
    const char* in;
    const char* windows;
    const char* posix;
  };
  const Case cases[] = {
      {"C:\\v1.2\\README", "", ".2\\readme"},
      {"C:\\照片.d\\IMG.JPG", ".jpg", ".jpg"},
      {"D:/a.b/c", "", ""},
      {"dir.v2\\.env", "", ".env"},
      {"\\\\srv\\share\\报告.DOCX", ".docx", ".docx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ext(c.in, win), c.windows) << c.in;
    EXPECT_EQ(ext(c.in, posix), c.posix) << c.in;
  }
}

TEST(Kind, ByExtensionInTableOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {".pdf", "pdf"},     {".JPG", "image"},   {".heic", "image"},  {".mp3", "audio"},
      {".WMA", "audio"},   {".webm", "video"},  {".et", "doc"},      {".docx", "doc"},
      {".csv", "doc"},     {".md", "doc"},      {".tbz2", "archive"}, {".iso", "archive"},
      {"", "other"},       {".", "other"},      {".exe", "other"},   {"pdf", "other"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kind(in), want) << in;
}

TEST(Kind, ExtensionListsAreExact) {
  EXPECT_EQ(ARCHIVE_EXT.size(), 13u);
  EXPECT_EQ(ARCHIVE_EXT.front(), ".zip");
  EXPECT_EQ(ARCHIVE_EXT.back(), ".iso");
  std::vector<std::string> office = OFFICE_VIEW;
  office.insert(office.end(), OFFICE_LOCAL.begin(), OFFICE_LOCAL.end());
  EXPECT_EQ(OFFICE_EXT, office);
  EXPECT_EQ(OFFICE_EXT.size(), 9u);
  for (const auto& e : ARCHIVE_EXT) EXPECT_EQ(kind(e), "archive") << e;
  for (const auto& e : OFFICE_EXT) EXPECT_EQ(kind(e), "doc") << e;
}

TEST(FmtSize, UnitsAndRounding) {
  const std::pair<std::optional<double>, const char*> cases[] = {
      {std::nullopt, "0 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1023.9, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // below 1024 KiB, rounded up in print
      {1048576, "1.0 MB"},
      {5.0 * 1024 * 1024 * 1024, "5.0 GB"},
      {1099511627776.0 * 1.25, "1.2 TB"},
      {1125899906842624.0 * 1024, "1024.0 PB"},
      {1125899906842624.0 * 4096, "4096.0 PB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(fmt_size(n), want) << n.value_or(-1);
}

TEST(SafeName, CleansSeparatorsAndEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {" report?.txt ", "report.txt"},
      {"...", "file"},
      {"", "file"},
      {". a .", " a "},  // blanks go first, then dots
      {"a/b\\c:d*e?f\"g<h>i|j\r\n\tk", "abcdefghijk"},
      {"  ..name..  ", "name"},
      {"年度报告：2024.pdf", "年度报告：2024.pdf"},  // the full-width colon is no separator
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_name(in), want) << in;
  EXPECT_EQ(safe_name(std::string(150, 'x')), std::string(100, 'x'));
  EXPECT_EQ(safe_name("文件名很长", 3), "文件名");  // characters, not bytes
  EXPECT_EQ(safe_name("abcdef", 4), "abcd");
}

TEST(IsHttp, LowerCaseSchemesOnly) {
  EXPECT_TRUE(is_http("http://x"));
  EXPECT_TRUE(is_http("https://x/y"));
  EXPECT_FALSE(is_http("HTTP://x"));
  EXPECT_FALSE(is_http("Https://x"));
  EXPECT_FALSE(is_http("ftp://x"));
  EXPECT_FALSE(is_http(" http://x"));
  EXPECT_FALSE(is_http("http:/x"));
  EXPECT_FALSE(is_http(""));
}

TEST(Password, ReducedAlphabetAndUniform) {
  const std::string alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  ASSERT_EQ(alphabet.size(), 57u);
  EXPECT_EQ(password().size(), 18u);
  EXPECT_EQ(password(20).size(), 20u);
  EXPECT_EQ(password(0), "");
  EXPECT_NE(password(20), password(20));

  // 2000 draws of each character expected. A plain modulo of random bytes would give
  // the first 28 characters 25% more; 300 is about seven standard deviations.
  std::map<char, int> counts;
  std::string s = password(57 * 2000);
  for (char c : s) counts[c]++;
  EXPECT_EQ(counts.size(), 57u);
  for (const auto& [c, n] : counts) {
    EXPECT_NE(alphabet.find(c), std::string::npos) << c;
    EXPECT_NEAR(n, 2000, 300) << c;
  }
  for (char c : std::string("lIO01")) EXPECT_EQ(counts.count(c), 0u) << c;
}

TEST(DecodeOutput, Utf8ThenGbkThenReplacement) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii\r\n", "plain ascii\r\n"},
      {"系统错误 5。", "系统错误 5。"},                                 // UTF-8 stays
      {"\xcf\xb5\xcd\xb3\xb4\xed\xce\xf3 5\xa1\xa3", "系统错误 5。"},  // GBK
      {"\xc4\xe3\xba\xc3", "你好"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // neither: one U+FFFD per bad byte
      // A cut four-byte sequence stands for one U+FFFD, the stray byte for another.
      {"\xf0\x9f\x98\xff", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80\xff", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"", ""},
  };
  // Windows tries its ANSI code page before giving up, so the replacement rows hold only
  // where there is none.
  const bool ansi = sys_default().flavor() == Flavor::Windows;
  for (const auto& [in, want] : cases) {
    std::string got = decode_output(in);
    EXPECT_TRUE(valid_utf8(got)) << in;
    if (!ansi || want.find("\xef\xbf\xbd") == std::string::npos) {
      EXPECT_EQ(got, want) << in;
    }
  }
}

}  // namespace
}  // namespace mw
