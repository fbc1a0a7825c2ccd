// Secrets at rest with the real DPAPI of the current Windows user.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/tempdir.h"
#include "util/crypto.h"
#include "util/secret.h"

namespace mw {
namespace {

// Each test gets a fresh MW_HOME directory, so agent.log holds only the lines that test wrote.
class SecretWindows : public ::testing::Test {
 protected:
  test::TempDir home_;
  // Declared after home_ because members are built in declaration order and this reads home_'s
  // path.
  test::ScopedEnv env_{"MW_HOME", home_.str().c_str()};

  std::string log() { return test::read_file(home_ / "logs" / "agent.log"); }
};

TEST_F(SecretWindows, StoredFormIsADpapiBlobThatReadsBack) {
  for (std::string secret : {std::string("AKIDEXAMPLE"), std::string("云存储密钥 ÄÖ 🔑"),
                             std::string(5000, 'k')}) {
    std::string stored = protect(secret);
    ASSERT_EQ(stored.rfind(kDpapiPrefix, 0), 0u) << stored;
    // Dropping the six-character prefix leaves the raw DPAPI blob, which must not contain the
    // plaintext.
    std::string blob = b64_decode(stored.substr(6));
    EXPECT_EQ(blob.find(secret), std::string::npos);
    EXPECT_EQ(sys_default().dpapi_unprotect(blob), secret);
    EXPECT_EQ(unprotect(stored), secret);
  }
  EXPECT_EQ(protect(""), "");
  EXPECT_EQ(log().find("secret"), std::string::npos) << log();
}

TEST_F(SecretWindows, DamagedBlobReadsEmptyWithALogLine) {
  std::string blob = b64_decode(protect("key").substr(6));
  // Half of a valid blob is rejected by DPAPI; unprotect must yield an empty string, not throw,
  // and log the failure.
  EXPECT_EQ(unprotect(kDpapiPrefix + b64(blob.substr(0, blob.size() / 2))), "");
  EXPECT_NE(log().find("secret decrypt failed: DPAPI failed"), std::string::npos) << log();
}

}  // namespace
}  // namespace mw
