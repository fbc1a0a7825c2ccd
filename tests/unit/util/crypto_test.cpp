// Known answers for the hash, HMAC and Base64 functions. The same file runs against
// OpenSSL on Linux and against CNG on Windows, so both builds answer alike.
#include "util/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "support/tempdir.h"

namespace mw {
namespace {

// 56 bytes: with the 0x80 marker and the 8-byte length appended, the padding no longer fits one
// 64-byte block and spills into a second, which the shorter cases never reach.
const std::string kLong = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Crypto, HashVectors) {
  struct Case {
    std::string in, sha1, sha256;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kLong, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    // SHA-1 goes through hex() on the raw digest while SHA-256 uses its own hex helper, so both
    // routes to lowercase hex are checked.
    EXPECT_EQ(hex(sha1(c.in)), c.sha1) << c.in;
    EXPECT_EQ(sha256_hex(c.in), c.sha256) << c.in;
  }
}

TEST(Crypto, HmacSha256Vectors) {
  // RFC 4231 cases 1, 2 and 6 (a key longer than the block), and the empty key.
  struct Case {
    std::string key, data, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The 131-byte key is longer than the 64-byte block and must be hashed down first; the empty key
  // is only zero-padded.
  for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.want) << c.data;
}

TEST(Crypto, HasherInPiecesMatchesOneShot) {
  // One million 'a' fed in uneven pieces (FIPS 180-2 long message).
  Sha256Hasher h;
  std::size_t fed = 0;
  // Piece sizes run 1, 4, 13, 40, ... 265720, so they straddle 64-byte block edges at
  // ever-different offsets; after 398574 bytes the next step would overshoot, and the min() cuts
  // the last piece to 601426.
  for (std::size_t n = 1; fed < 1000000; n = n * 3 + 1) {
    std::size_t take = std::min<std::size_t>(n, 1000000 - fed);
    h.update(std::string(take, 'a'));
    fed += take;
  }
  EXPECT_EQ(hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Crypto, FileHashOfARange) {
  test::TempDir dir;
  // A non-ASCII file name also checks that the path reaches the file system intact.
  test::write_file(dir / "数据.bin", "0123456789");
  EXPECT_EQ(sha256_file_hex(dir / "数据.bin"), sha256_hex("0123456789"));
  // The optional arguments are an offset and a length: (3, 4) covers bytes 3 to 6, and an offset
  // alone, such as 8, runs to the end.
  EXPECT_EQ(sha256_file_hex(dir / "数据.bin", 3, 4), sha256_hex("3456"));
  EXPECT_EQ(sha256_file_hex(dir / "数据.bin", 8), sha256_hex("89"));
  // Bytes 8 to 12 of a 10-byte file: a range that runs short throws instead of hashing what is
  // there.
  EXPECT_THROW(sha256_file_hex(dir / "数据.bin", 8, 5), std::runtime_error);  // past the end
  EXPECT_THROW(sha256_file_hex(dir / "missing"), std::runtime_error);
}

TEST(Crypto, Base64BothWays) {
  // RFC 4648 section 10, and bytes that use both signs of the alphabet.
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xef\xff", 3), "++//"},
               {std::string("\0\0", 2), "AAA="}};
  for (const auto& c : cases) {
    EXPECT_EQ(b64(c.raw), c.text);
    EXPECT_EQ(b64_decode(c.text), c.raw) << c.text;
  }
}

TEST(Crypto, Base64RejectsWhatIsNotWholeStandardQuartets) {
  // Each text fails on its own count: a length that is not a multiple of four, padding in the
  // middle or in excess, a newline, the URL-safe alphabet, a space, or an embedded NUL.
  std::vector<std::string> bad_texts = {"abc",   "Zg=",   "Zg==Zg==", "Z===", "====", "Zm9v\n",
                                       "Zm-_",  "Zm 9v", "Zm=v",     std::string("Zm\0v", 4)};
  for (const std::string& bad : bad_texts)
    EXPECT_THROW(b64_decode(bad), std::runtime_error) << bad;
}

TEST(Crypto, RandomBytesAndIds) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(33).size(), 33u);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // The id is 32 hex digits with no dashes, so the version digit sits at index 12 and the
    // variant digit at index 16.
    std::string u = uuid_hex();
    ASSERT_EQ(u.size(), 32u);
    EXPECT_EQ(u[12], '4');                                    // version 4
    EXPECT_NE(std::string("89ab").find(u[16]), std::string::npos) << u;  // RFC 4122 variant
    seen.insert(u);
  }
  // All 50 ids must be distinct; a repeat would shrink the set.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Crypto, SecureEqual) {
  EXPECT_TRUE(secure_equal("", ""));
  EXPECT_TRUE(secure_equal("token-1", "token-1"));
  EXPECT_FALSE(secure_equal("token-1", "token-2"));
  EXPECT_FALSE(secure_equal("token-1", "Token-1"));
  // A prefix is not equal: differing lengths give false even where the common bytes agree.
  EXPECT_FALSE(secure_equal("token", "token-1"));
  EXPECT_FALSE(secure_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace mw
