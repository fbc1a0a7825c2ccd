// The Volcengine balance query against a local fake billing endpoint over TLS with a
// test CA. The fake verifies the request signature on its own and answers by the
// access key, one key per case.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/s3_peer.h"
#include "support/tempdir.h"
#include "volc/volc.h"

namespace mw {
namespace {

const char* kSecret = "fake-secret-Value-42";

// The fixed timestamp 1700000000 makes the signature repeatable: it appears as the x-date
// 20231114T221320Z and as the day 20231114 in the credential scope, and that scope also fixes the
// region cn-beijing and the service billing.
TEST(VolcSign, MatchesAnIndependentComputation) {
  // Reference computed once with Python's hmac/hashlib from the published algorithm.
  volc::Signed s = volc::_sign("AKLTexample", "secretExample==", "GET", "/",
                               "Action=QueryBalanceAcct&Version=2022-01-01", "", 1700000000,
                               "open.volcengineapi.com");
  EXPECT_EQ(s.date, "20231114T221320Z");
  EXPECT_EQ(s.authorization,
            "HMAC-SHA256 Credential=AKLTexample/20231114/cn-beijing/billing/request, "
            "SignedHeaders=host;x-date, "
            "Signature=e0544c1379b87005cc82d47c6f83b3a8dfe9ddbc6fbf0f6726c7f2a3bf52ebbb");
  // Every input is signed.
  EXPECT_NE(volc::_sign("AKLTexample", "secretExample==", "GET", "/",
                        "Action=QueryBalanceAcct&Version=2022-01-01", "x", 1700000000,
                        "open.volcengineapi.com")
                .authorization,
            s.authorization);
}

// _error turns an HTTP status and a raw body into a VolcError. Without a Message the text falls
// back to a default built from the status. A 403 always gives the fixed permission hint whatever
// the body holds, and its code becomes AccessDenied when the body has no parsable code.
TEST(VolcSign, ErrorFromAnswer) {
  struct Case {
    int status;
    std::string raw, msg, code;
  };
  const std::string perm =
      "权限不足（403）：当前 AccessKey 没有费用中心查询余额的权限。请在火山引擎「访问控制 IAM」中给子账号授予 "
      "QueryBalanceAcct（billing）权限，或改用主账号密钥。";
  // The last three rows cover other bodies: an invalid byte becomes the UTF-8 replacement
  // character, an empty body gives the status default, and a 400-character body is cut to 300.
  const Case cases[] = {
      {500, R"({"ResponseMetadata":{"Error":{"Code":"E1","Message":"m1"}}})", "m1", "E1"},
      {500, R"({"ResponseMetadata":{"Error":{"Code":"E1"}}})", "火山引擎请求失败（500）", "E1"},
      {403, R"({"ResponseMetadata":{"Error":{"Code":"E2","Message":"whatever"}}})", perm, "E2"},
      {403, "nope", perm, "AccessDenied"},
      {502, "bad \xff gateway", "bad \xEF\xBF\xBD gateway", ""},
      {504, "", "火山引擎请求失败（504）", ""},
      {500, std::string(400, 'z'), std::string(300, 'z'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    VolcError e = volc::_error(c.status, c.raw);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.msg, c.msg);
    // what() must carry exactly the same text as msg.
    EXPECT_EQ(std::string(e.what()), c.msg);
    EXPECT_EQ(e.code, c.code);
  }
}

// Suite-wide fixture: one temp directory, test CA and fake server serve every balance test, so the
// state is static and is built once in SetUpTestSuite.
class Balance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    std::string ca = (std::filesystem::path(MW_SOURCE_DIR) / "tests/support/testca.sh").string();
    // The script writes ca.pem, server.pem and server.key into the temp directory; a nonzero exit
    // aborts the suite setup.
    ASSERT_EQ(std::system(("bash '" + ca + "' '" + dir_->str() + "'").c_str()), 0);
    port_ = test::free_port();
    // Both settings are read once per process, before the first request.
    ::setenv("MW_CA_BUNDLE", (dir_->path() / "ca.pem").c_str(), 1);
    ::setenv("MW_VOLC_HOST", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    // start() is also called by TransportFailures to bring the fake back after stopping it.
    start();
  }
  static void TearDownTestSuite() {
    // The fake is released before the directory that holds its certificate, key and log.
    delete fake_;
    fake_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static void start() {
    // Deleting any previous instance lets start() relaunch the fake on the same port with the same
    // files.
    delete fake_;
    fake_ = new test::PeerProcess();
    fake_->start({"node", (test::peers_dir() / "fake-volc.js").string(), "--port", std::to_string(port_),
                  "--cert", (dir_->path() / "server.pem").string(), "--key",
                  (dir_->path() / "server.key").string(), "--secret", kSecret},
                 dir_->path() / "fake-volc.log");
    // Waits until the port accepts connections, so the first query does not race the node process
    // starting up.
    ASSERT_TRUE(test::wait_tcp(port_));
  }
  // Runs a query that must throw and checks that kSecret never appears in the message. If nothing
  // is thrown it records a failure and returns a placeholder with status -1.
  static VolcError fail(const std::string& ak, const std::string& sk = kSecret) {
    try {
      volc::query_balance(ak, sk);
    } catch (const VolcError& e) {
      EXPECT_EQ(e.msg.find(kSecret), std::string::npos);
      return e;
    }
    ADD_FAILURE() << "no VolcError for " << ak;
    return VolcError(-1, "");
  }
  static test::TempDir* dir_;
  static test::PeerProcess* fake_;
  static int port_;
};
test::TempDir* Balance::dir_ = nullptr;
test::PeerProcess* Balance::fake_ = nullptr;
int Balance::port_ = 0;

TEST_F(Balance, Success) {
  // Checks that the MW_VOLC_HOST override took effect, so every request goes to the fake.
  ASSERT_EQ(volc::host(), "127.0.0.1:" + std::to_string(port_));
  Json b = volc::query_balance("ok", kSecret);
  EXPECT_EQ(b.dump(),
            R"({"AccountID":2100123456,"AvailableBalance":"1024.50","CashBalance":"1000.00",)"
            R"("CreditLimit":"50.00","FreezeAmount":"0.00","ArrearsBalance":"0.00","ok":true})");
  // For the nocredit key the missing CreditLimit comes back as an empty string, while the other
  // fields pass through unchanged.
  Json n = volc::query_balance("nocredit", kSecret);
  EXPECT_EQ(n["CreditLimit"], "");
  EXPECT_EQ(n["AvailableBalance"], "1024.50");
}

TEST_F(Balance, FailureTable) {
  const std::string perm =
      "权限不足（403）：当前 AccessKey 没有费用中心查询余额的权限。请在火山引擎「访问控制 IAM」中给子账号授予 "
      "QueryBalanceAcct（billing）权限，或改用主账号密钥。";
  // The body is a 12-byte prefix plus 100 three-byte characters. The expected message keeps 12 +
  // 288 = 300 characters (876 bytes), so the cut counts characters, not bytes.
  std::string html = "<html><body>";
  for (int i = 0; i < 100; ++i) html += "网关错误";
  struct Case {
    std::string ak;
    int status;
    std::string msg, code;
  };
  // Rows with status 0 fail after a readable answer: the body does not parse, or Result is missing
  // or empty. err200 shows that an error object inside a 200 answer still throws.
  const Case cases[] = {
      {"err200", 200, "账号状态异常", "InvalidAccount"},
      {"denied", 403, perm, "NoPermission"},
      {"denied-plain", 403, perm, "AccessDenied"},
      {"fail500", 500, "internal oops", "InternalError"},
      {"fail502-empty", 502, "火山引擎请求失败（502）", ""},
      {"html", 500, html.substr(0, 12 + 288 * 3), ""},
      {"notjson", 0, "余额响应解析失败", ""},
      {"noresult", 0, "余额响应为空", ""},
      {"emptyresult", 0, "余额响应为空", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ak);
    VolcError e = fail(c.ak);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.msg, c.msg);
    EXPECT_EQ(e.code, c.code);
  }
  // A wrong secret is caught by the fake's own signature check.
  VolcError bad = fail("ok", "another-secret");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.code, "SignatureDoesNotMatch");
}

TEST_F(Balance, MissingKeysFailBeforeAnyRequest) {
  // An empty AccessKey or an empty SecretKey each give status 0 with code MissingKey.
  for (auto [ak, sk] : {std::pair<std::string, std::string>{"", kSecret}, {"ok", ""}}) {
    VolcError e = fail(ak, sk);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.msg, "请先填写火山引擎的 AccessKey 与 SecretKey");
    EXPECT_EQ(e.code, "MissingKey");
  }
}

TEST_F(Balance, TransportFailures) {
  // The reset key makes the fake drop the connection, which gives status 0 and the query-failure
  // prefix.
  VolcError reset = fail("reset");
  EXPECT_EQ(reset.status, 0);
  EXPECT_EQ(reset.msg.rfind("火山引擎余额查询失败：", 0), 0u) << reset.msg;

  // With the fake stopped the connection is refused, and the error carries a different prefix. The
  // fake is restarted at once, so the last query shows the same process recovering.
  fake_->stop();
  VolcError refused = fail("ok");
  start();
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.msg.rfind("无法连接火山引擎费用中心：", 0), 0u) << refused.msg;
  EXPECT_EQ(volc::query_balance("ok", kSecret)["ok"], true);
}

}  // namespace
}  // namespace mw
