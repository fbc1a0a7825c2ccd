// Secrets at rest: every stored form, on the fake Windows (DPAPI) and on Linux (the
// Secret Service of tests/support/keyring.sh), plus the store's failure situations in
// child processes with environments of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_windows.h"
#include "support/needs.h"
#include "support/tempdir.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/secret.h"

namespace mw {
namespace {

using test::ScopedEnv;
using test::TempDir;

const char* kDecryptFailed = "secret decrypt failed: ";

// Each test logs into its own data directory, so log lines can be counted.
class SecretTest : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv env_{"MW_HOME", home_.str().c_str()};

  // Log lines (without the time stamp) that contain `what`.
  std::vector<std::string> logged(const std::string& what) {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(home_ / "logs" / "agent.log"));
    for (std::string line; std::getline(in, line);)
      if (line.find(what) != std::string::npos) out.push_back(line.substr(line.find(what)));
    return out;
  }
};

// ---- Windows: the DPAPI form -----------------------------------------------------

TEST_F(SecretTest, DpapiFormRoundTripsOnWindows) {
  FakeWindows win;
  for (std::string secret : {std::string("hunter2"), std::string("云存储密钥 ÄÖ 🔑"),
                             std::string(5000, 'k')}) {
    std::string stored = protect(secret, win);
    ASSERT_EQ(stored.rfind("dpapi:", 0), 0u) << stored;
    EXPECT_EQ(stored.find(secret.substr(0, 7)), std::string::npos);
    EXPECT_NO_THROW(b64_decode(stored.substr(6)));  // standard Base64 after the prefix
    EXPECT_EQ(unprotect(stored, win), secret);
  }
  EXPECT_TRUE(logged("secret").empty());
}

TEST_F(SecretTest, EmptySecretNeverReachesDpapi) {
  FakeWindows win;
  EXPECT_EQ(protect("", win), "");
  EXPECT_EQ(unprotect("", win), "");
  EXPECT_EQ(win.dpapi_calls(), 0);
}

TEST_F(SecretTest, BlobOfAnotherUserReadsEmptyWithOneLogLine) {
  FakeWindows win;
  win.set_user("alice");
  std::string stored = protect("alice's key", win);
  win.set_user("bob");
  EXPECT_EQ(unprotect(stored, win), "");
  EXPECT_EQ(logged(kDecryptFailed), std::vector<std::string>{"secret decrypt failed: DPAPI failed"});
}

TEST_F(SecretTest, DpapiRefusalFailsProtectAndLogs) {
  FakeWindows win;
  win.set_dpapi_fails(true);
  try {
    protect("k", win);
    FAIL() << "protect should fail";
  } catch (const AgentError& e) {
    EXPECT_STREQ(e.what(), "DPAPI failed");
  }
  EXPECT_EQ(logged("DPAPI encrypt failed"),
            std::vector<std::string>{"DPAPI encrypt failed: DPAPI failed"});
}

TEST_F(SecretTest, DpapiExistsOnlyOnWindows) {
  FakeWindows win;
  EXPECT_TRUE(dpapi("x", true, win).has_value());
  EXPECT_FALSE(dpapi("x", true, sys_default()).has_value());
  // A Windows value read here: empty, and nothing worth a log line.
  std::string stored = protect("from windows", win);
  EXPECT_EQ(unprotect(stored, sys_default()), "");
  EXPECT_TRUE(logged("secret").empty());
}

// ---- forms every system reads ------------------------------------------------------

TEST_F(SecretTest, LegacyBrokenAndUnknownForms) {
  FakeWindows win;
  struct Case {
    std::string stored;
    Sys* sys;
    std::string want;
    size_t log_lines;
  } cases[] = {
      {"b64:" + b64("旧版本的令牌"), &sys_default(), "旧版本的令牌", 0},
      {"b64:" + b64("旧版本的令牌"), &win, "旧版本的令牌", 0},
      {"b64:%%not base64%%", &sys_default(), "", 1},
      {"b64:" + b64("\xff\xfe bad utf-8"), &sys_default(), "", 1},
      {"dpapi:" + b64("not a blob"), &win, "", 1},
      {"dpapi:***", &win, "", 1},
      {"plain-token-of-old", &sys_default(), "", 0},
      {"DPAPI:" + b64("x"), &win, "", 0},  // prefixes are case-sensitive
      {"B64:" + b64("x"), &sys_default(), "", 0},
  };
  size_t expected_lines = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(unprotect(c.stored, *c.sys), c.want) << c.stored;
    expected_lines += c.log_lines;
    EXPECT_EQ(logged(kDecryptFailed).size(), expected_lines) << c.stored;
  }
  // The log names the error, never the secret.
  for (const std::string& line : logged(kDecryptFailed))
    EXPECT_EQ(line.find("bad utf-8"), std::string::npos) << line;
}

TEST_F(SecretTest, StoredFormPrefixes) {
  for (const char* s : {"dpapi:x", "cred:x", "b64:x"}) EXPECT_TRUE(is_stored_form(s)) << s;
  for (const char* s : {"", "token", "ss:x", "DPAPI:x"}) EXPECT_FALSE(is_stored_form(s)) << s;
}

// A Sys whose credential store refuses or counts, around the real one.
class StoreStub : public SysWrapper {
 public:
  StoreStub() : SysWrapper(sys_default()) {}
  int puts = 0;
  bool refuse = false;
  void cred_put(const std::string&, const std::string&) override {
    ++puts;
    if (refuse) throw std::runtime_error("密钥环没有响应");
  }
};

TEST_F(SecretTest, StoreRefusalFailsProtectWithoutReadableForm) {
  StoreStub sys;
  EXPECT_EQ(protect("", sys), "");
  EXPECT_EQ(sys.puts, 0);
  sys.refuse = true;
  try {
    std::string stored = protect("s3cret", sys);
    FAIL() << "protect gave " << stored;
  } catch (const AgentError& e) {
    EXPECT_STREQ(e.what(), "系统凭据存储不可用：密钥环没有响应");
  }
  EXPECT_EQ(logged("secret store failed").size(), 1u);
  EXPECT_TRUE(logged("s3cret").empty());
}

// ---- Linux: the Secret Service ------------------------------------------------------

#define REQUIRE_SECRET_SERVICE() MW_NEED_KEYRING()

TEST_F(SecretTest, StoreReferenceRoundTrips) {
  REQUIRE_SECRET_SERVICE();
  for (std::string secret : {std::string("hunter2"), std::string("阿里云 AccessKey 秘钥 🔑"),
                             std::string("with\0nul", 8), std::string(4000, 'z')}) {
    std::string stored = protect(secret);
    ASSERT_EQ(stored.rfind("cred:", 0), 0u) << stored;
    EXPECT_EQ(stored.find(secret.substr(0, 5)), std::string::npos) << stored;
    EXPECT_EQ(unprotect(stored), secret);
    forget(stored);
  }
  EXPECT_TRUE(logged("secret").empty());
}

TEST_F(SecretTest, SecretLivesInTheSecretService) {
  REQUIRE_SECRET_SERVICE();
  std::string stored = protect("云端令牌-42");
  // Read back by an independent client, by the reference's attributes.
  ProcResult r = sys_default().run(
      {"secret-tool", "lookup", "app", "marrowick", "ref", stored.substr(5)}, true, 20);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "云端令牌-42");
  forget(stored);
}

TEST_F(SecretTest, ForgetRemovesOnlyItsOwnItem) {
  REQUIRE_SECRET_SERVICE();
  std::string a = protect("same secret");
  std::string b = protect("same secret");
  EXPECT_NE(a, b);
  forget(a);
  forget(a);  // a second forget of a missing item is harmless
  EXPECT_EQ(unprotect(b), "same secret");
  EXPECT_EQ(unprotect(a), "");
  auto lines = logged(kDecryptFailed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no such item"), std::string::npos) << lines[0];
  forget(b);
  forget("b64:" + b64("x"));  // other forms need nothing
  forget("");
}

TEST_F(SecretTest, StoreServesSeveralThreadsAtOnce) {
  REQUIRE_SECRET_SERVICE();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 5; ++i) {
        std::string secret = "线程" + std::to_string(t) + "-" + std::to_string(i);
        std::string stored = protect(secret);
        if (unprotect(stored) == secret) ++good;
        forget(stored);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 30);
}

// ---- the store's failure situations, each in a child process ---------------------------

class SecretStoreChild : public SecretTest {
 protected:
  void SetUp() override {
    ProcResult r = sys_default().run(
        {"sh", "-c", "command -v dbus-run-session && command -v gnome-keyring-daemon"}, true, 10);
    MW_NEED(r.status == 0, "dbus-run-session or gnome-keyring-daemon (scripts/deps)");
  }

  // Runs the probe under `wrapper` with this test's data directory; its output lines.
  std::vector<std::string> probe(std::vector<std::string> wrapper,
                                 const std::vector<std::string>& ops) {
    std::vector<std::string> argv = {"env", "MW_HOME=" + home_.str()};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back(MW_SECRET_PROBE);
    argv.insert(argv.end(), ops.begin(), ops.end());
    ProcResult r = sys_default().run(argv, true, 120);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string keyring() { return std::string(MW_SOURCE_DIR) + "/tests/support/keyring.sh"; }
};

TEST_F(SecretStoreChild, NoSessionBusFailsWithoutAutoLaunching) {
  TempDir runtime;
  // With a display GLib would try to launch a bus; the store must refuse first.
  auto out = probe({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY=:0",
                    "XDG_RUNTIME_DIR=" + runtime.str()},
                   {"protect", "秘密", "unprotect", "cred:0123"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "AGENTERR 系统凭据存储不可用：没有 D-Bus 会话总线（DBUS_SESSION_BUS_ADDRESS 未设置）");
  EXPECT_EQ(out[1], "OK ");
  EXPECT_EQ(logged(kDecryptFailed).size(), 1u);
}

TEST_F(SecretStoreChild, BusWithoutSecretService) {
  auto out = probe({keyring(), "--no-service"}, {"protect", "秘密"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "AGENTERR 系统凭据存储不可用：没有正在运行的 Secret Service（例如 gnome-keyring）");
}

TEST_F(SecretStoreChild, LockedKeyringIsReportedAsLockedNotMissing) {
  auto out = probe({keyring(), "--locked"}, {"protect", "秘密", "unprotect", "cred:0123"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "AGENTERR 系统凭据存储不可用：系统密钥环已锁定，请先解锁系统密钥环后重试");
  EXPECT_EQ(out[1], "OK ");
  auto lines = logged(kDecryptFailed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("已锁定"), std::string::npos) << lines[0];
}

TEST_F(SecretStoreChild, ItemOfALockedKeyringIsReportedAsLocked) {
  // The item is stored while the keyring is open; once locked, reading it must neither
  // prompt nor pass for a missing item.
  TempDir seeded;
  const std::string seed_out = seeded.str() + "/seed.txt";
  auto out = probe({"env",
                    "MW_KEYRING_BEFORE_LOCK=" + std::string(MW_SECRET_PROBE) + " put 5 > " +
                        seed_out,
                    keyring(), "--locked"},
                   {"unprotect", "cred:probe"});
  std::ifstream seed(seeded / "seed.txt");
  std::string seed_line;
  std::getline(seed, seed_line);
  ASSERT_EQ(seed_line.rfind("OK ", 0), 0u) << seed_line;
  ASSERT_EQ(out, std::vector<std::string>{"OK "});
  auto lines = logged(kDecryptFailed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("已锁定"), std::string::npos) << lines[0];
}

TEST_F(SecretStoreChild, FrozenDaemonCannotHangTheCaller) {
  // The daemon stops answering; a call with a 1-second deadline must come back long
  // before libsecret's own time-out (about 50 s).
  auto out = probe({keyring(), "bash", "-c",
                    "kill -STOP $MW_KEYRING_DAEMON; \"$0\" \"$@\"; rc=$?; "
                    "kill -CONT $MW_KEYRING_DAEMON; exit $rc"},
                   {"put", "1"});
  ASSERT_EQ(out.size(), 1u);
  long ms = -1;
  char msg[512] = {0};
  ASSERT_EQ(std::sscanf(out[0].c_str(), "ERR %ld %511[^\n]", &ms, msg), 2) << out[0];
  EXPECT_LT(ms, 10000);
  EXPECT_STREQ(msg, "Secret Service 在 1 秒内没有响应");
}

// Runs the real store even when this binary is not started under the wrapper.
TEST_F(SecretStoreChild, PrivateKeyringRoundTrip) {
  auto out = probe({keyring()}, {"roundtrip", "私有密钥环里的秘密"});
  EXPECT_EQ(out, std::vector<std::string>{"OK"});
}

}  // namespace
}  // namespace mw
