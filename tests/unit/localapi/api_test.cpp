// The local API frame against a client that is already gone: no answer can be written,
// and that is not an error of the agent.
#include "localapi/api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/agent.h"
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
