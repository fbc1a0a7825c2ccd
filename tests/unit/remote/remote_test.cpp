// The service client against the fake service (tests/peers/fake-service.js): what each
// operation sends, and how every kind of failure comes back as ApiError.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "remote/api.h"
#include "support/fake_service.h"
#include "support/tempdir.h"
#include "util/crypto.h"
#include "util/home.h"

namespace mw::remote {
namespace {

using test::FakeService;

// The failure of `f`, which must throw ApiError.
template <typename F>
ApiError failure(F&& f) {
  // The ApiError is returned by value, so the caller can read code, msg and data after the lambda
  // is gone. Exceptions of any other type are not caught and leave the test.
  try {
    f();
  } catch (const ApiError& e) {
    return e;
  }
  // Reached only when f returned normally. The test is marked failed but goes on, and the
  // placeholder code -1 makes any later code check fail too.
  ADD_FAILURE() << "no ApiError";
  return ApiError(-1, "none");
}

class RemoteTest : public ::testing::Test {
 protected:
  FakeService svc_;
  // Members are initialised in declaration order, so svc_ already exists and has a URL when api_
  // is built from it. The third argument is the device id that the sync and file operations send
  // as device_id.
  Api api_{svc_.url(), "", "pc0123456789abcdef"};

  // The fake answers its routes only for a live login.
  void SetUp() override {
    // The login goes through a second client, and only the token it got is handed to api_, which
    // keeps its own base URL and device id.
    Api a(svc_.url());
    a.login("me@example.com", "pw", Json::object());
    api_.token = a.token;
  }

  // Returns the newest request the fake recorded. When nothing reached it, a failure is recorded
  // and an empty object comes back, so callers can index the result without throwing.
  Json last() {
    Json r = svc_.requests();
    EXPECT_FALSE(r.empty());
    return r.empty() ? Json::object() : r.back();
  }
};

// ---- the request ---------------------------------------------------------------------

TEST(RemoteNoServer, EmptyBaseFailsAtOnce) {
  // Nothing is left of any of these bases once trailing slashes are stripped. Each must fail
  // without a connection, with code 0, msg and what() equal, and data an empty object.
  for (const char* base : {"", "/", "///"}) {
    Api api(base, "tok");
    ApiError e = failure([&] { api.call("GET", "/api/devices"); });
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.msg, "尚未连接服务器");
    EXPECT_STREQ(e.what(), "尚未连接服务器");
    EXPECT_TRUE(e.data.is_object() && e.data.empty());
  }
}

TEST_F(RemoteTest, BaseWithTrailingSlashesGivesOneSlash) {
  // The stored base loses all three slashes, so joining it with "/api/summary" leaves exactly one
  // slash in the path the fake receives.
  Api api(svc_.url() + "///", api_.token);
  api.call("GET", "/api/summary");
  EXPECT_EQ(last()["path"], "/api/summary");
  EXPECT_EQ(api.base, svc_.url());
}

TEST_F(RemoteTest, HeadersWithAndWithoutBodyAndToken) {
  // A POST with a body and a token carries all four headers. The tokenless GET below checks that
  // authorization and content-type are left out entirely, not sent empty.
  api_.call("POST", "/api/device/ping", Json{{"name", "n"}});
  Json r = last();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["headers"]["accept"], "application/json");
  EXPECT_EQ(r["headers"]["user-agent"], ua());
  EXPECT_EQ(r["headers"]["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r["headers"]["authorization"], "Bearer " + api_.token);

  Api anon(svc_.url());
  // The fake still records a request it refuses, so last() below reads the headers of this
  // tokenless call.
  EXPECT_THROW(anon.call("GET", "/api/summary"), ApiError);  // refused by the fake: no token
  r = last();
  EXPECT_FALSE(r["headers"].contains("authorization"));
  EXPECT_FALSE(r["headers"].contains("content-type"));
  EXPECT_EQ(r["body"], "");
}

TEST(RemoteUa, NamesVersionSystemAndCompiler) {
  std::string u = ua();
  // The pattern pins the product version and accepts either compiler name with a three-part
  // version. Under GCC (Clang also defines __GNUC__, hence the second test), the major number must
  // be that of the compiler that built this test.
  EXPECT_TRUE(std::regex_match(u, std::regex(R"(Marrowick-Agent/0\.3\.1 \(Linux; (GCC|Clang) \d+\.\d+\.\d+\))")))
      << u;
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_NE(u.find("GCC " + std::to_string(__GNUC__) + "."), std::string::npos) << u;
#endif
}

TEST_F(RemoteTest, ChineseBodyIsSentAsUtf8Characters) {
  api_.put_stitch(Json{{"id", "s1"}, {"name", "云存储拼接·二号"}});
  Json r = last();
  std::string body = r["body"];
  EXPECT_NE(body.find("云存储拼接·二号"), std::string::npos) << body;
  EXPECT_EQ(body.find("\\u"), std::string::npos) << body;
  EXPECT_EQ(r["json"]["name"], "云存储拼接·二号");
}

// Each id becomes a single path segment. "/", space, "?", "#", "%" and non-ASCII bytes are
// percent-encoded ("a/b c" becomes "a%2Fb%20c"), and unreserved characters pass through unchanged.
// Only "." and ".." are dot segments, so "..." stays literal.
TEST_F(RemoteTest, IdsArePercentEncodedInRoutes) {
  struct Case {
    std::function<void()> call;
    std::string method, path;
  } cases[] = {
      {[&] { api_.done("a/b c", Json::object()); }, "POST", "/api/tasks/a%2Fb%20c/done"},
      {[&] { api_.del_provider("pv/../x"); }, "DELETE", "/api/providers/pv%2F..%2Fx"},
      {[&] { api_.del_stitch("拼接 1"); }, "DELETE", "/api/stitches/%E6%8B%BC%E6%8E%A5%201"},
      {[&] { api_.del_stitch("A-z_0.9~"); }, "DELETE", "/api/stitches/A-z_0.9~"},
      {[&] { api_.done("?#%"); }, "POST", "/api/tasks/%3F%23%25/done"},
      // Dot segments would otherwise be resolved away and hit another route.
      {[&] { api_.del_provider(".."); }, "DELETE", "/api/providers/%2E%2E"},
      {[&] { api_.del_stitch("."); }, "DELETE", "/api/stitches/%2E"},
      {[&] { api_.del_stitch("..."); }, "DELETE", "/api/stitches/..."},
  };
  // Each call is made only for the request it sends. An error reply is swallowed, and only the
  // recorded method and path are compared.
  for (auto& c : cases) {
    try {
      c.call();
    } catch (const ApiError&) {  // the fake's answer does not matter here
    }
    Json r = last();
    EXPECT_EQ(r["method"], c.method);
    EXPECT_EQ(r["path"], c.path);
  }
}

// Each operation's method, route and body.
TEST_F(RemoteTest, OperationsSendTheirFields) {
  Json device = {{"id", "pc0123456789abcdef"}, {"name", "书房电脑"}, {"type", "pc"}, {"os", "Linux 6.1"}};
  Json entries = Json::array({Json{{"path", "/a"}, {"parent", "/"}, {"name", "a"}, {"is_dir", true},
                                   {"size", 0}, {"ext", ""}, {"kind", "dir"}, {"mtime", 7}}});
  Json roots = Json::array({Json{{"path", "/a"}, {"label", "A"}}});
  // The table shows how each operation fills its body. done with a result sends status "done" and
  // an empty error; with a null result it sends "failed" and an empty result object. cloud sends
  // archived as 1 or 0. put_stitch supplies an empty providers list and "round_robin" when they
  // are missing, and drops created_at.
  struct Case {
    std::function<void()> call;
    std::string method, path;
    // This is compared with the fake's parsed JSON, so key order does not matter here but every
    // field and value type does.
    Json body;  // null: no body
  } cases[] = {
      {[&] { api_.send_code("a@b.c"); }, "POST", "/api/auth/register/code", {{"email", "a@b.c"}}},
      {[&] { api_.ping("书房电脑", "Linux 6.1"); }, "POST", "/api/device/ping",
       {{"name", "书房电脑"}, {"os", "Linux 6.1"}}},
      {[&] { api_.tasks(); }, "GET", "/api/agent/tasks", nullptr},
      {[&] { api_.done("t1", Json{{"link", "L"}}); }, "POST", "/api/tasks/t1/done",
       {{"status", "done"}, {"result", {{"link", "L"}}}, {"error", ""}}},
      {[&] { api_.done("t2", nullptr, "上传失败"); }, "POST", "/api/tasks/t2/done",
       {{"status", "failed"}, {"result", Json::object()}, {"error", "上传失败"}}},
      {[&] { api_.begin(); }, "POST", "/api/sync/begin", {{"device_id", "pc0123456789abcdef"}}},
      {[&] { api_.push("sy1", entries); }, "POST", "/api/sync/entries",
       {{"device_id", "pc0123456789abcdef"}, {"sync_id", "sy1"}, {"entries", entries}}},
      {[&] { api_.finish("sy1", roots); }, "POST", "/api/sync/finish",
       {{"device_id", "pc0123456789abcdef"}, {"sync_id", "sy1"}, {"roots", roots}}},
      {[&] { api_.cloud("/a/b.pdf", "pv1", "_marrowick/k", "https://l", 1700000000, true); }, "POST",
       "/api/files/cloud",
       {{"device_id", "pc0123456789abcdef"}, {"path", "/a/b.pdf"}, {"provider_id", "pv1"},
        {"object_key", "_marrowick/k"}, {"link", "https://l"}, {"link_exp", 1700000000},
        {"archived", 1}}},
      {[&] { api_.cloud("/a", "", "", "", 0, false); }, "POST", "/api/files/cloud",
       {{"device_id", "pc0123456789abcdef"}, {"path", "/a"}, {"provider_id", ""}, {"object_key", ""},
        {"link", ""}, {"link_exp", 0}, {"archived", 0}}},
      {[&] { api_.put_stitch(Json{{"id", "s1"}, {"name", "N"}}); }, "POST", "/api/stitches",
       {{"id", "s1"}, {"name", "N"}, {"providers", Json::array()}, {"strategy", "round_robin"}}},
      {[&] { api_.put_stitch(Json{{"id", "s2"}, {"name", "M"}, {"providers", {"p1", "p2"}},
                                  {"strategy", "fill"}, {"created_at", 5}}); },
       "POST", "/api/stitches",
       {{"id", "s2"}, {"name", "M"}, {"providers", {"p1", "p2"}}, {"strategy", "fill"}}},
  };
  for (auto& c : cases) {
    c.call();
    Json r = last();
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r["method"], c.method);
    EXPECT_EQ(r["path"], c.path);
    // For the tasks GET the expected value is null, meaning the fake parsed no body at all.
    EXPECT_EQ(r["json"], c.body);
  }
}

TEST_F(RemoteTest, LogCarriesDetailAndTime) {
  // created_at must lie between two now() readings taken around the call, so it is stamped at send
  // time on the same seconds clock.
  std::int64_t before = now();
  api_.log("lg0011223344556677", "pv1", "archive", 3, Json{{"files", {"/a", "/b"}}});
  Json b = last()["json"];
  EXPECT_EQ(b["id"], "lg0011223344556677");
  EXPECT_EQ(b["provider_id"], "pv1");
  EXPECT_EQ(b["op"], "archive");
  EXPECT_EQ(b["count"], 3);
  EXPECT_EQ(b["detail"], (Json{{"files", {"/a", "/b"}}}));
  EXPECT_GE(b["created_at"].get<std::int64_t>(), before);
  EXPECT_LE(b["created_at"].get<std::int64_t>(), now());
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so this pins the field order of the body as the fake
  // parsed it.
  for (auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider_id", "op", "count", "detail", "created_at"}));
}

TEST_F(RemoteTest, PutProviderSendsNoKeysAndNoStyle) {
  Json full = {{"id", "pv1"}, {"code", "volcengine"}, {"label", "火山"}, {"endpoint", "https://e"},
               {"region", "cn-beijing"}, {"bucket", "b"}, {"style", "virtual"},
               {"access_key", "AKIDEXAMPLE"}, {"secret_key", "SECRETEXAMPLE"},
               {"access_enc", "cred:1"}, {"secret_enc", "cred:2"}, {"has_key", true},
               {"quota_bytes", 100}, {"used_bytes", 5}, {"expires_at", 9}, {"renew_url", "https://r"},
               {"enabled", 0}, {"created_at", 1}, {"updated_at", 2}};
  // put_provider sends a fixed set of fields. Plain and encrypted keys, has_key, style, created_at
  // and updated_at are all dropped.
  api_.put_provider(full);
  Json r = last();
  Json want = {{"id", "pv1"}, {"code", "volcengine"}, {"label", "火山"}, {"endpoint", "https://e"},
               {"region", "cn-beijing"}, {"bucket", "b"}, {"quota_bytes", 100}, {"used_bytes", 5},
               {"expires_at", 9}, {"renew_url", "https://r"}, {"enabled", 0}};
  EXPECT_EQ(r["json"], want);
  // The raw body is also searched, so no secret and no style value may appear under any key.
  for (const char* secret : {"AKIDEXAMPLE", "SECRETEXAMPLE", "cred:", "virtual"})
    EXPECT_EQ(r["body"].get<std::string>().find(secret), std::string::npos) << secret;

  // A sparse record: the defaults, enabled true only because the field is missing.
  api_.put_provider(Json{{"id", "pv2"}, {"secret_key", "S"}});
  // From a record with only id and a secret, every default shows up, and enabled is sent as true
  // rather than as the integer 0 the full record carried.
  Json b = last()["json"];
  EXPECT_EQ(b["quota_bytes"], 0);
  EXPECT_EQ(b["used_bytes"], 0);
  EXPECT_EQ(b["expires_at"], 0);
  EXPECT_EQ(b["renew_url"], "");
  EXPECT_EQ(b["enabled"], true);
  EXPECT_FALSE(b.contains("secret_key"));
  EXPECT_FALSE(b.contains("style"));
}

// ---- replies -----------------------------------------------------------------------------

TEST_F(RemoteTest, LoginAndRegisterKeepTheToken) {
  Api api(svc_.url());
  Json device = {{"id", "pc1"}, {"name", "n"}, {"type", "pc"}, {"os", "Linux"}};
  // login keeps the token from the reply in api.token. The tasks call below proves the fake
  // accepts it, because the fake answers only a live token.
  Json r = api.login("u@x.cn", "pw", device);
  EXPECT_TRUE(r["user"].is_object());
  ASSERT_FALSE(api.token.empty());
  EXPECT_EQ(r["token"], api.token);
  EXPECT_EQ(last()["json"], (Json{{"email", "u@x.cn"}, {"password", "pw"}, {"device", device}}));
  api.tasks();  // the fake answers only a live token
  EXPECT_EQ(last()["headers"]["authorization"], "Bearer " + api.token);

  Api reg(svc_.url());
  // register_ takes the name, device and the fake's expected code, and it also stores the returned
  // token.
  reg.register_("n@x.cn", "pw2", "新用户", device, FakeService::kRegisterCode);
  EXPECT_FALSE(reg.token.empty());
  EXPECT_EQ(last()["json"], (Json{{"email", "n@x.cn"}, {"password", "pw2"}, {"name", "新用户"},
                                  {"device", device}, {"code", FakeService::kRegisterCode}}));

  // A reply without a token leaves the client without one.
  svc_.script({{"path", "/api/auth/login"}, {"json", {{"ok", true}, {"user", {{"id", 1}}}}}});
  // Starting from "old" shows the token is overwritten with an empty string, not kept, when a
  // reply carries none.
  Api bare(svc_.url(), "old");
  bare.login("u@x.cn", "pw", device);
  EXPECT_EQ(bare.token, "");
}

TEST_F(RemoteTest, TasksListOrEmpty) {
  svc_.add_tasks(Json::array({Json{{"id", "t1"}, {"kind", "upload"}, {"payload", {{"path", "/a"}}}}}));
  Api api(svc_.url());
  api.login("u@x.cn", "pw", Json::object());
  Json t = api.tasks();
  ASSERT_TRUE(t.is_array());
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["id"], "t1");
  // A reply with no tasks field, or with a tasks field that is not an array, yields an empty array
  // instead of an error. "times" 1 limits each scripted reply to one request.
  for (Json reply : {Json{{"ok", true}}, Json{{"ok", true}, {"tasks", "nope"}}}) {
    svc_.script({{"path", "/api/agent/tasks"}, {"times", 1}, {"json", reply}});
    EXPECT_EQ(api.tasks(), Json::array()) << reply.dump();
  }
}

// For an error status, msg is the reply's error when it is a non-empty string, otherwise a generic
// message with the status (for example "(403)"). data is the parsed reply only when it is an
// object; HTML, an array or an empty body give an empty object. A 302 is reported as a failure
// with its own status.
TEST_F(RemoteTest, ErrorStatuses) {
  struct Case {
    Json rule;
    int code;
    std::string msg;
    Json data;
  } cases[] = {
      {{{"status", 404}, {"body", "<html><body>Not Found</body></html>"}, {"content_type", "text/html"}},
       404, "请求失败 (404)", Json::object()},
      {{{"status", 401}, {"json", {{"ok", false}, {"error", "登录已失效"}}}},
       401, "登录已失效", {{"ok", false}, {"error", "登录已失效"}}},
      {{{"status", 403}, {"json", {{"ok", false}, {"code", 7}}}},
       403, "请求失败 (403)", {{"ok", false}, {"code", 7}}},
      {{{"status", 500}, {"json", {"a", "b"}}}, 500, "请求失败 (500)", Json::object()},
      {{{"status", 503}, {"json", {{"error", ""}}}}, 503, "请求失败 (503)", {{"error", ""}}},
      {{{"status", 302}, {"body", ""}}, 302, "请求失败 (302)", Json::object()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    Json rule = c.rule;
    rule["times"] = 1;
    rule["path"] = "/api/device/ping";
    svc_.script(rule);
    ApiError e = failure([&] { api_.ping("n", "o"); });
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.msg, c.msg);
    EXPECT_STREQ(e.what(), c.msg.c_str());
    EXPECT_EQ(e.data, c.data);
    // Resetting between cases makes each one start from the fake's default state.
    svc_.reset();
  }
}

// A 2xx reply counts only as a JSON object whose ok is exactly true. Unparsable bytes give 502,
// including invalid UTF-8 sent through body_b64, since JSON text cannot hold it. A parsed
// non-object gives 502 with a different message. An object without ok true gives 500, carrying the
// object as data and its error text when present.
TEST_F(RemoteTest, SuccessStatusWithBadEnvelope) {
  struct Case {
    Json rule;
    int code;
    std::string msg;
    Json data;
  } cases[] = {
      {{{"body", "<html>hello</html>"}}, 502, "服务器返回了无法解析的数据", Json::object()},
      {{{"body", ""}}, 502, "服务器返回了无法解析的数据", Json::object()},
      {{{"body_b64", b64("{\"ok\": true, \"x\": \"\xff\xfe\"}")}}, 502, "服务器返回了无法解析的数据",
       Json::object()},
      {{{"json", {1, 2, 3}}}, 502, "服务器返回格式错误", Json::object()},
      {{{"json", "ok"}}, 502, "服务器返回格式错误", Json::object()},
      {{{"json", {{"ok", false}, {"error", "余额不足"}}}}, 500, "余额不足",
       {{"ok", false}, {"error", "余额不足"}}},
      {{{"json", {{"ok", false}}}}, 500, "请求失败", {{"ok", false}}},
      {{{"json", {{"data", 1}}}}, 500, "请求失败", {{"data", 1}}},
      {{{"json", {{"ok", "true"}}}}, 500, "请求失败", {{"ok", "true"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    Json rule = c.rule;
    rule["times"] = 1;
    svc_.script(rule);
    ApiError e = failure([&] { api_.call("GET", "/api/summary"); });
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.msg, c.msg);
    EXPECT_EQ(e.data, c.data);
  }
}

// ---- transport failures and caps -------------------------------------------------------------

TEST(RemoteNoServer, UnreachableHost) {
  // free_port gives a port with nothing listening. The failure has code 0, and its message is the
  // connection prefix followed by the transport's own detail.
  Api api("http://127.0.0.1:" + std::to_string(test::free_port()), "tok");
  ApiError e = failure([&] { api.call("GET", "/api/devices"); });
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.msg.rfind("无法连接服务器：", 0), 0u) << e.msg;
  EXPECT_GT(e.msg.size(), std::string("无法连接服务器：").size());
}

TEST_F(RemoteTest, ReadTimeOutsNameTheUrl) {
  // Neither scripted behaviour lets the reply complete. The per-call timeout of 1 (the fourth
  // argument) must end the call well within 10 seconds, with code 0, the network-failure prefix
  // and the full URL as data.
  for (Json rule : {Json{{"hang", true}}, Json{{"stall", true}, {"json", {{"ok", true}}}}}) {
    SCOPED_TRACE(rule.dump());
    rule["times"] = 1;
    svc_.script(rule);
    auto t0 = std::chrono::steady_clock::now();
    ApiError e = failure([&] { api_.call("GET", "/api/summary", std::nullopt, 1); });
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.msg.rfind("网络请求失败：", 0), 0u) << e.msg;
    EXPECT_EQ(e.data, (Json{{"url", svc_.url() + "/api/summary"}}));
    EXPECT_LT(took, 10) << "the 1-second time-out did not bound the call";
  }
}

TEST_F(RemoteTest, BulkSyncCallsWaitLongerThanTheDefault) {
  // With the client's timeout at 1 second, a 1.8-second delay fails the ping but not the entries
  // push, so push waits longer than api_.timeout.
  api_.timeout = 1;
  svc_.script({{"path", "/api/sync/entries"}, {"delay_ms", 1800}, {"json", {{"ok", true}, {"accepted", 1}}}});
  svc_.script({{"path", "/api/device/ping"}, {"delay_ms", 1800}, {"json", {{"ok", true}}}});
  EXPECT_EQ(api_.push("sy", Json::array())["accepted"], 1);
  EXPECT_EQ(failure([&] { api_.ping("n", "o"); }).code, 0);
}

TEST_F(RemoteTest, BrokenConnection) {
  // Every answer is dropped: libcurl retries once on a fresh connection when a reused
  // one dies, which is fine, so one dropped answer alone would not show the failure.
  svc_.script({{"close", true}});
  // It fails as a transport error: code 0, the network-failure prefix, and the URL in data.
  ApiError e = failure([&] { api_.call("GET", "/api/summary"); });
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.msg.rfind("网络请求失败：", 0), 0u) << e.msg;
  EXPECT_EQ(e.data["url"], svc_.url() + "/api/summary");
}

// A JSON object of exactly `size` bytes.
std::string padded(const std::string& head, std::size_t size) {
  // With head "\"ok\":true," the open part is 18 bytes, so size 30 gives 10 x's plus the closing
  // quote and brace. size must exceed open.size() + 2, or the unsigned subtraction wraps.
  std::string open = "{" + head + "\"pad\":\"";
  return open + std::string(size - open.size() - 2, 'x') + "\"}";
}

TEST_F(RemoteTest, ReplyCaps) {
  // Success replies: up to 4 MiB parse; one byte more is cut and no longer parses.
  svc_.script({{"times", 1}, {"body", padded("\"ok\":true,", kMaxReply)}});
  EXPECT_EQ(api_.call("GET", "/api/summary")["ok"], true);
  svc_.script({{"times", 1}, {"body", padded("\"ok\":true,", kMaxReply + 1)}});
  // Cut at the cap, the object loses its closing bytes, and the unparsable reply gives 502.
  EXPECT_EQ(failure([&] { api_.call("GET", "/api/summary"); }).code, 502);

  // Error replies: 512 KiB.
  svc_.script({{"times", 1}, {"status", 409}, {"body", padded("\"error\":\"冲突\",", kMaxErrorReply)}});
  // Within kMaxErrorReply the error text is read from the body. One byte more leaves it
  // unparsable, so the generic status message and empty data are used.
  EXPECT_EQ(failure([&] { api_.call("GET", "/api/summary"); }).msg, "冲突");
  svc_.script({{"times", 1}, {"status", 409}, {"body", padded("\"error\":\"冲突\",", kMaxErrorReply + 1)}});
  ApiError e = failure([&] { api_.call("GET", "/api/summary"); });
  EXPECT_EQ(e.msg, "请求失败 (409)");
  EXPECT_EQ(e.data, Json::object());
}

TEST_F(RemoteTest, EndlessRepliesAreCutNotHeld) {
  // 8 GiB would exhaust memory or the test's time if the client read it all.
  const std::uint64_t huge = 8ull << 30;
  svc_.script({{"times", 1}, {"huge", huge}});
  // An endless 2xx body is cut at the cap and ends as an unparsable 502. An endless error body
  // falls back to the generic status message.
  EXPECT_EQ(failure([&] { api_.call("GET", "/api/summary"); }).code, 502);
  svc_.script({{"times", 1}, {"status", 500}, {"huge", huge}});
  EXPECT_EQ(failure([&] { api_.call("GET", "/api/summary"); }).msg, "请求失败 (500)");
  // The client is still usable afterwards.
  EXPECT_EQ(api_.call("POST", "/api/device/ping", Json::object())["ok"], true);
}

// ---- TLS: certificates and host names are verified ------------------------------------------

// Runs one case of TlsChild in a fresh process: the extra CA bundle is read once per
// process, so trusted and untrusted runs cannot share one.
std::string run_tls_child(const std::string& url, const char* ca_bundle) {
  char self[4096];
  // readlink does not NUL-terminate, hence the one byte kept free and self[n] = 0.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "readlink failed";
  self[n] = 0;
  // MW_CA_BUNDLE from the parent is removed, then set only when a bundle is given. stderr is
  // merged in, so the child's whole log can be returned.
  std::string cmd = std::string("env -u MW_CA_BUNDLE ") +
                    (ca_bundle ? std::string("MW_CA_BUNDLE='") + ca_bundle + "' " : "") +
                    "MW_TLS_CHILD_URL='" + url + "' '" + self +
                    "' --gtest_also_run_disabled_tests --gtest_filter=TlsChild.DISABLED_Call 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  auto at = out.find("RESULT ");
  // Returns the text after "RESULT " up to the end of that line, such as "ok" or "0 <message>".
  // Without the marker the full output comes back, so a crash shows the child's log.
  return at == std::string::npos ? out : out.substr(at + 7, out.find('\n', at) - at - 7);
}

// The DISABLED_ prefix keeps it out of normal runs. Only run_tls_child starts it, and it prints
// the outcome on one line for the parent to parse.
TEST(TlsChild, DISABLED_Call) {
  const char* url = std::getenv("MW_TLS_CHILD_URL");
  ASSERT_NE(url, nullptr);
  try {
    Api(url, "tok").call("POST", "/api/device/ping", Json::object());
    std::printf("RESULT ok\n");
  } catch (const ApiError& e) {
    std::printf("RESULT %d %s\n", e.code, e.msg.c_str());
  }
}

TEST(RemoteTls, CertificateAndHostNameAreVerified) {
  std::string ca = test::test_ca();
  FakeService svc(ca);
  FakeService other_host(ca, "127.0.0.2");
  // Both servers answer the ping with ok, so only TLS verification can make a run fail.
  for (FakeService* s : {&svc, &other_host})
    s->script({{"path", "/api/device/ping"}, {"json", {{"ok", true}}}});
  std::string ca_pem = ca + "/ca.pem";
  std::string url = svc.url();  // https://localhost:PORT, a name the certificate holds
  EXPECT_EQ(run_tls_child(url, ca_pem.c_str()), "ok");
  std::string untrusted = run_tls_child(url, nullptr);
  EXPECT_EQ(untrusted.rfind("0 无法连接服务器：", 0), 0u) << untrusted;
  // Trusted CA, but a host name the certificate does not hold.
  ASSERT_EQ(other_host.url().rfind("https://127.0.0.2:", 0), 0u);
  std::string wrong_name = run_tls_child(other_host.url(), ca_pem.c_str());
  EXPECT_EQ(wrong_name.rfind("0 无法连接服务器：", 0), 0u) << wrong_name;
}

}  // namespace
}  // namespace mw::remote
