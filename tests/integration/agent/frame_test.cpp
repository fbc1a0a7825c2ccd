// The local API frame against the running agent: token, body rules, envelope,
// dispatch, connection handling, and hostile input.
#include <signal.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/agent_proc.h"
#include "support/tempdir.h"
#include "util/json.h"

using namespace mw;
using namespace mw::test;

namespace {

class Frame : public ::testing::Test {
 protected:
  // The agent is started once for the whole suite with a fixed token, so every test talks to the
  // same process and sees what earlier tests changed; dir_ is created first because the agent is
  // started on its path.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    agent_ = new Running(start_agent(dir_->str(), "tok-abcdefghijklmnopqrstuvwxyz012345"));
  }
  // Teardown sends SIGTERM, expects exit code 0 within the wait, then deletes agent_ before dir_,
  // the reverse of their creation.
  static void TearDownTestSuite() {
    agent_->proc->signal(SIGTERM);
    EXPECT_EQ(agent_->proc->wait(5), 0);
    delete agent_;
    delete dir_;
  }
  static int port() { return agent_->port; }
  static const std::string& tok() { return agent_->token; }

  // The token defaults to the suite's one; passing "" sends none, which /api/ping accepts and
  // /api/status refuses with 401.
  static net::ClientResponse get(const std::string& target, const std::string& token = tok()) {
    return call(port(), "GET", target, token);
  }
  static Json body(const net::ClientResponse& r) { return parse_json(r.body); }

  // A raw request with the right token header spliced in.
  static std::string req(const std::string& method, const std::string& target,
                         const std::string& extra = "", const std::string& payload = "") {
    // The payload is appended verbatim after the blank line, so a Content-Length in `extra` may
    // disagree with it on purpose; each header in `extra` must end in CRLF itself.
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\nX-MW-Token: " + tok() + "\r\n" + extra +
           "\r\n" + payload;
  }

  static TempDir* dir_;
  static Running* agent_;
};
// Both stay null until SetUpTestSuite runs.
TempDir* Frame::dir_ = nullptr;
Running* Frame::agent_ = nullptr;

}  // namespace

TEST_F(Frame, PingAndToken) {
  auto ping = get("/api/ping", "");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(body(ping), (Json{{"ok", true}, {"app", "Marrowick"}, {"version", "0.3.1"}}));
  EXPECT_EQ(ping.header("Server"), "MarrowickLocal/0.3.1");
  // The ping needs no token for POST and DELETE either.
  for (const char* m : {"POST", "DELETE"}) EXPECT_EQ(call(port(), m, "/api/ping", "").status, 200);

  auto no = get("/api/status", "");
  EXPECT_EQ(no.status, 401);
  EXPECT_EQ(body(no), (Json{{"ok", false}, {"error", "本地接口未授权"}}));

  struct Case {
    net::Headers h;
    int status;
  };
  // Bearer is matched case-sensitively with exactly one space; a wrong X-MW-Token wins over a
  // right Authorization, an empty one counts as absent, and a longer or non-ASCII token is
  // refused.
  std::vector<Case> cases = {
      {{{"Authorization", "Bearer " + tok()}}, 200},
      {{{"Authorization", "bearer " + tok()}}, 401},
      {{{"Authorization", "Bearer  " + tok()}}, 401},
      {{{"X-MW-Token", "wrong"}, {"Authorization", "Bearer " + tok()}}, 401},
      {{{"X-MW-Token", ""}, {"Authorization", "Bearer " + tok()}}, 200},
      {{{"X-MW-Token", tok() + "x"}}, 401},
      {{{"X-MW-Token", "令牌"}}, 401},
  };
  for (auto& c : cases) {
    auto r = call(port(), "GET", "/api/status", "", "", c.h);
    // Only the first header of a case is printed, which for the mixed cases is X-MW-Token.
    EXPECT_EQ(r.status, c.status) << c.h.front().first << ": " << c.h.front().second;
  }
}

TEST_F(Frame, EnvelopeStatusConfigJobs) {
  auto st = get("/api/status");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(st.header("Cache-Control"), "no-store");
  EXPECT_EQ(st.header("X-Content-Type-Options"), "nosniff");
  Json s = body(st);
  std::vector<std::string> keys;
  // The keys are compared as a list, so the order the iteration yields is checked too, with "ok"
  // last.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "logged_in", "user", "device", "server",
                                            "auth_error", "task_note", "counts", "drive", "last_scan",
                                            "last_sync_error", "meta_error", "jobs", "scanning", "ok"}));
  EXPECT_EQ(s["device"]["type"], "pc");
  EXPECT_EQ(s["logged_in"], false);

  Json c = body(get("/api/config"));
  EXPECT_EQ(c["exts"].size(), 32u);
  EXPECT_EQ(c["exts"][0], ".pdf");
  EXPECT_EQ(c["quick_notify"], true);
  EXPECT_EQ(c["drive_cloud"], true);
  EXPECT_FALSE(c.contains("token"));

  EXPECT_EQ(body(get("/api/jobs")), (Json{{"jobs", Json::array()}, {"ok", true}}));
  // An unknown job id with a trailing slash gets the job error, not the unknown-route one.
  auto unknown = get("/api/jobs/abc/");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(body(unknown)["error"], "任务不存在");
}

TEST_F(Frame, DispatchMisses) {
  auto slash = get("/api/status/");
  EXPECT_EQ(slash.status, 400);
  // The route error carries the path as sent; the next case shows it is percent-decoded first.
  EXPECT_EQ(body(slash)["error"], "接口不存在：/api/status/");
  auto del = call(port(), "DELETE", "/api/config", tok());
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(body(del)["error"], "接口不存在：/api/config");
  auto enc = get("/api/%E4%B8%AD");
  EXPECT_EQ(body(enc)["error"], "接口不存在：/api/中");
  auto put = call(port(), "PUT", "/api/status", tok());
  // DELETE on a known path is a 400 route miss, while PUT gets 501.
  EXPECT_EQ(put.status, 501);
}

TEST_F(Frame, BodyRules) {
  struct Case {
    std::string extra, payload;
    std::string error;
  };
  // Every case fails before dispatch, since none answers with the unknown-route error; 2097153 is
  // 2 × 1048576 + 1, so the body limit is at most 2097152 bytes, and a negative length counts as
  // too large.
  std::vector<Case> cases = {
      {"Content-Length: 2097153\r\n", "", "请求体过大"},
      {"Content-Length: -1\r\n", "", "请求体过大"},
      {"Content-Length: 5\r\n", "[1,2]", "请求体必须是对象"},
      {"Content-Length: 4\r\n", "{bad", "JSON 格式错误"},
      {"Content-Length: 3\r\n", "\"\xff\"", "JSON 格式错误"},
      // Copies that disagree are no length, whichever of them the body would fit.
      {"Content-Length: 2\r\nContent-Length: 3\r\n", "{} ", "请求长度无效"},
      {"Content-Length: 3\r\nContent-Length: 2\r\n", "{} ", "请求长度无效"},
  };
  for (auto& c : cases) {
    bool closed = false;
    // `closed` reports whether the agent closed the connection after its 400.
    std::string got = raw_exchange(port(), req("POST", "/api/nothing", c.extra, c.payload), 3, &closed);
    EXPECT_NE(got.find("HTTP/1.1 400"), std::string::npos) << c.extra << got;
    EXPECT_NE(got.find(c.error), std::string::npos) << c.extra << got;
    EXPECT_TRUE(closed);
  }
  // Too large is refused before any body byte arrives: no body is sent at all here.
  bool closed = false;
  // No payload follows the non-numeric length, so the answer cannot depend on waiting for a body.
  std::string got = raw_exchange(port(), req("POST", "/api/x", "Content-Length: abc\r\n"), 3, &closed);
  EXPECT_NE(got.find("请求长度无效"), std::string::npos) << got;

  // Blanks and line feeds are an empty object: the request reaches the dispatch.
  got = raw_exchange(port(), req("POST", "/api/nothing", "Content-Length: 4\r\n", " \n\t "), 3);
  EXPECT_NE(got.find("接口不存在：/api/nothing"), std::string::npos) << got;

  // Deep nesting is a JSON error, not a crash.
  std::string deep(100000, '[');
  // The 100000 brackets fill the declared length exactly; a longer wait is given for parsing them.
  got = raw_exchange(port(), req("POST", "/api/nothing", "Content-Length: 100000\r\n", deep), 5);
  EXPECT_NE(got.find("JSON 格式错误"), std::string::npos) << got.substr(0, 200);
}

TEST_F(Frame, ConnectionReuse) {
  // After a ping and after a 401 the connection stays open; after other answers it closes.
  std::string two_pings = "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\nGET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  // Neither ping carries a token; each ping body is one flat object, so two '{' mean both
  // pipelined requests were answered.
  std::string got = raw_exchange(port(), two_pings, 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), '{'), 2) << got;

  // A 401 with a body: the body must not be read as the next request.
  std::string smuggled = "GET /api/ping HTTP/1.1\r\nHost: y\r\n\r\n";
  // The unauthorized POST's body is a complete ping request; if it were read as the next request,
  // a ping answer would follow the 401.
  std::string bad = "POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                    std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  got = raw_exchange(port(), bad, 1);
  EXPECT_NE(got.find("401"), std::string::npos);
  // The closing quote matches the app name as it appears in the ping body, not in the Server
  // header.
  EXPECT_EQ(got.find("Marrowick\""), std::string::npos) << "smuggled request was served: " << got;

  bool closed = false;
  // Both status requests go out in one write; searching from offset 10 skips the first status
  // line, so any later match means the second was served.
  got = raw_exchange(port(), req("GET", "/api/status") + req("GET", "/api/status"), 3, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.find("HTTP/1.1", 10), std::string::npos) << "second request must not be answered";
}

TEST_F(Frame, HostileInputNeverKillsTheServer) {
  // Bytes that are not HTTP, a request line with no target, an unknown protocol version, a
  // 200000-byte header and 1 MiB without any line end.
  std::vector<std::string> junk = {
      "\x16\x03\x01\x02\x00garbage\r\n\r\n",
      "GET\r\n\r\n",
      "GET /api/ping HTTP/9.9\r\n\r\n",
      "GET /api/status HTTP/1.1\r\nX: " + std::string(200000, 'a') + "\r\n\r\n",
      std::string(1 << 20, 'A'),
  };
  // The answers are ignored; only the requests after this show whether the server still serves.
  for (auto& j : junk) raw_exchange(port(), j, 2);
  // A body shorter than its Content-Length, then the client goes away.
  raw_exchange(port(), req("POST", "/api/status", "Content-Length: 100\r\n", "{\"a\":"), 0.5);

  // Many idle connections do not stop new requests from being answered.
  std::vector<int> idle;
  // 300 connections are opened and left silent; failed connects are closed and not kept.
  for (int i = 0; i < 300; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) idle.push_back(fd);
    else close(fd);
  }
  // This ping is answered while all idle connections are still open.
  auto ping = get("/api/ping", "");
  EXPECT_EQ(ping.status, 200);
  for (int fd : idle) close(fd);
  // After they are closed, an authorized request still gets 200.
  EXPECT_EQ(get("/api/status").status, 200);
}
