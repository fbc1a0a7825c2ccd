// The UTF-8 check against glibc's converter, a strict decoder written independently of
// ours (it refuses overlong forms, surrogates and code points above U+10FFFF; on the
// boundary inputs below it agrees with Python's codec). Only the verdict is compared.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <string>

#include "util/crypto.h"
#include "util/text.h"

namespace mw {
namespace {

class StrictDecoder {
 public:
  StrictDecoder() : cd_(iconv_open("UTF-32LE", "UTF-8")) {}
  ~StrictDecoder() {
    if (ok()) iconv_close(cd_);
  }
  StrictDecoder(const StrictDecoder&) = delete;
  StrictDecoder& operator=(const StrictDecoder&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  bool accepts(const std::string& s) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // forget any earlier half sequence
    char out[64];
    char* in = const_cast<char*>(s.data());
    size_t in_left = s.size();
    char* dst = out;
    size_t dst_left = sizeof(out);
    size_t rc = iconv(cd_, &in, &in_left, &dst, &dst_left);
    return rc != static_cast<size_t>(-1) && in_left == 0;
  }

 private:
  iconv_t cd_;
};

// Every lead byte, followed by up to three bytes drawn from the values where the rules
// change: ASCII, the ends of the continuation ranges that each lead byte allows, and
// bytes that are never continuations.
TEST(Utf8Oracle, AgreesWithAStrictDecoderOnEveryBoundary) {
  StrictDecoder strict;
  ASSERT_TRUE(strict.ok()) << "iconv cannot convert UTF-8: " << errno;
  const unsigned char next[] = {0x00, 0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F,
                                0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xE0, 0xF0, 0xFF};
  int disagreements = 0;
  auto check = [&](const std::string& s) {
    bool want = strict.accepts(s);
    if (valid_utf8(s) != want && ++disagreements <= 20)
      ADD_FAILURE() << hex(s) << ": strict decoder says " << (want ? "valid" : "invalid");
  };
  std::string s;
  for (int lead = 0; lead < 256; lead++) {
    s.assign(1, static_cast<char>(lead));
    check(s);
    for (unsigned char b1 : next) {
      s.resize(1);
      s += static_cast<char>(b1);
      check(s);
      for (unsigned char b2 : next) {
        s.resize(2);
        s += static_cast<char>(b2);
        check(s);
        for (unsigned char b3 : next) {
          s.resize(3);
          s += static_cast<char>(b3);
          check(s);
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
}

// Every two-byte sequence after a non-ASCII lead, and every three-byte sequence whose
// first two bytes could start one: the whole Basic Multilingual Plane and its neighbours.
TEST(Utf8Oracle, AgreesOnEveryTwoAndThreeByteSequence) {
  StrictDecoder strict;
  ASSERT_TRUE(strict.ok());
  int disagreements = 0;
  std::string s;
  for (int a = 0xC0; a < 0x100; a++) {
    for (int b = 0; b < 0x100; b++) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      if (valid_utf8(s) != strict.accepts(s) && ++disagreements <= 20) ADD_FAILURE() << hex(s);
      if (a < 0xE0 || a > 0xEF || b < 0x80 || b > 0xBF) continue;
      for (int c = 0; c < 0x100; c++) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        if (valid_utf8(s) != strict.accepts(s) && ++disagreements <= 20) ADD_FAILURE() << hex(s);
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
}

}  // namespace
}  // namespace mw
