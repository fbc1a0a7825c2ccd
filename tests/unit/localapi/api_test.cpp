// The local API frame: against a client that is already gone (no answer can be
// written, and that is not an error of the agent), and while the agent's start
// is held.
#include "localapi/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/fake_windows.h"
#include "support/tempdir.h"
#include "util/log.h"

using namespace mw;

namespace {

constexpr const char* kToken = "test-token-0123456789";

class Request : public net::ServerRequest {
 public:
  Request(std::string method, std::string target, net::Headers headers)
      : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)) {}
  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const net::Headers& headers() const override { return headers_; }
  std::optional<std::string> header(std::string_view name) const override {
    for (const auto& h : headers_)
      if (h.first == name) return h.second;
    return std::nullopt;
  }
  const std::string& peer() const override { return peer_; }
  std::optional<std::uint64_t> content_length() const override { return std::nullopt; }
  bool chunked() const override { return false; }
  // The client went away before its body arrived.
  std::size_t read_body(char*, std::size_t) override {
    throw net::ConnectionLost("request body ended early");
  }
  std::string read_body_all(std::size_t) override {
    throw net::ConnectionLost("request body ended early");
  }

 private:
  std::string method_, target_, peer_ = "127.0.0.1:1";
  net::Headers headers_;
};

// Every write fails as it does once the client has closed or reset the connection.
class GoneResponse : public net::ServerResponse {
 public:
  void send(int, const net::Headers&, std::string_view, bool) override { lost(); }
  void begin(int, const net::Headers&, std::optional<std::uint64_t>, bool) override { lost(); }
  void write(std::string_view) override { lost(); }
  void finish() override { lost(); }
  bool started() const override { return tried_; }
  int writes = 0;

 private:
  void lost() {
    ++writes;
    tried_ = true;
    throw net::ConnectionLost("write failed: Connection reset by peer");
  }
  bool tried_ = false;
};

class ApiTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv home{"MW_HOME", dir.str().c_str()};
  FakeWindows sys;
  std::string agent_log() {
    std::ifstream f(dir / "logs" / "agent.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

}  // namespace

TEST_F(ApiTest, AClientThatWentAwayIsNeitherAnsweredAgainNorLogged) {
  sys.set_env("MW_LOCAL_TOKEN", kToken);
  Agent agent(sys);
  local::Api api(agent, 0);
  ASSERT_EQ(api.token(), kToken);
  const net::Headers auth = {{"X-MW-Token", kToken}, {"Content-Length", "10"}};
  struct Case {
    const char* method;
    const char* target;
    net::Headers headers;
  };
  const Case cases[] = {
      {"GET", "/api/ping", {}},                 // the frame's own answer
      {"GET", "/api/status", {}},               // 401
      {"GET", "/api/status", auth},             // an endpoint's answer
      {"GET", "/api/nothing-here", auth},       // an AgentError's 400
      {"POST", "/api/config", auth},            // the body never arrives
  };
  for (const Case& c : cases) {
    Request rq(c.method, c.target, c.headers);
    GoneResponse rs;
    EXPECT_NO_THROW(api.handle(rq, rs)) << c.method << " " << c.target;
    EXPECT_LE(rs.writes, 1) << c.method << " " << c.target << ": answered twice";
  }
  log("probe line");
  std::string text = agent_log();
  ASSERT_NE(text.find("probe line"), std::string::npos) << "the log was not read";
  EXPECT_EQ(text.find("local api error"), std::string::npos) << text;
}

// The start line goes out before the agent's start; a request that arrives in
// between waits for it and then sees the started agent, never a half-started
// one.
TEST_F(ApiTest, RequestsWaitForAHeldStart) {
  sys.set_env("MW_LOCAL_TOKEN", kToken);
  Agent agent(sys);
  local::Api api(agent, 0);
  api.hold();
  const int port = api.start()["port"].get<int>();
  auto get = [port](const std::string& target, bool token) {
    net::ClientRequest rq;
    rq.url = "http://127.0.0.1:" + std::to_string(port) + target;
    if (token) rq.headers = {{"X-MW-Token", kToken}};
    rq.read_timeout = 20;
    return net::fetch(rq);
  };
  // The ping and a refused token need nothing of the agent.
  EXPECT_EQ(get("/api/ping", false).status, 200);
  EXPECT_EQ(get("/api/status", false).status, 401);

  auto early = std::async(std::launch::async, [&] { return get("/api/status", true); });
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "answered before the agent started";
  agent.start();
  api.release();
  net::ClientResponse r = early.get();
  ASSERT_EQ(r.status, 200) << r.body;
  Json st = parse_json(r.body);
  EXPECT_TRUE(st["drive"]["running"].get<bool>()) << r.body;
  EXPECT_FALSE(st["drive"]["pass"].get<std::string>().empty()) << r.body;
  api.stop();
  agent.stop();
}

TEST_F(ApiTest, AFailedStartAnswersTheWaitingRequests) {
  sys.set_env("MW_LOCAL_TOKEN", kToken);
  Agent agent(sys);
  local::Api api(agent, 0);
  api.hold();
  const int port = api.start()["port"].get<int>();
  auto early = std::async(std::launch::async, [port] {
    net::ClientRequest rq;
    rq.url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
    rq.headers = {{"X-MW-Token", kToken}};
    rq.read_timeout = 20;
    return net::fetch(rq);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  api.release("drive: no port");
  net::ClientResponse r = early.get();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parse_json(r.body)["error"], "本地服务异常：drive: no port") << r.body;
  api.stop();
}
