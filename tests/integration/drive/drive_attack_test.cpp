// Both servers of the real agent (the local API and the drive) under attack from another
// local program: endless chunk framing sent to answers given before any credential is
// checked, and a thousand clients that take their time over a request head.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "drive_agent.h"
#include "unit/net/raw_client.h"
#include "util/crypto.h"

using namespace mw;
using namespace mw::test;
using net::testing::RawClient;
using net::testing::flood;
using net::testing::proc_status;
using Clock = std::chrono::steady_clock;

namespace {

int drive_port(const Json& info) { return info["port"].get<int>(); }

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST_F(DriveAgent, EndlessChunkFramingLeavesTheAgentsMemoryFlat) {
  const pid_t agent = a.proc->pid();
  if (proc_status(agent, "VmRSS") == 0) GTEST_SKIP() << "no /proc here";
  struct Case {
    int port;
    std::string request, framing;
  } cases[] = {
      {a.port, "POST /api/ping", "1;"},
      {a.port, "POST /api/status", "1;"},
      {a.port, "POST /api/ping", "0\r\nX: "},
      {drive_port(info), "FOO /dav/", "1;"},
      {drive_port(info), "PROPFIND /dav/", "0\r\nX: "},
  };
  for (const Case& k : cases) {
    const std::size_t before = proc_status(agent, "VmRSS");
    RawClient c(k.port);
    ASSERT_TRUE(c.connected());
    flood(c, k.request + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + k.framing,
          'a', 100u << 20);
    const std::size_t after = proc_status(agent, "VmRSS");
    std::printf("[ figures  ] %-18s %-8s RSS %zu -> %zu KiB\n", k.request.c_str(),
                ::testing::PrintToString(k.framing).c_str(), before, after);
    EXPECT_LT(after, before + 4096) << k.request << " " << k.framing;
    EXPECT_TRUE(c.closed_within(5000)) << k.request << " " << k.framing;
  }
  EXPECT_EQ(call(a.port, "GET", "/api/ping", "").status, 200);
}

TEST_F(DriveAgent, ContentLengthCopiesThatDisagreeAreRefused) {
  std::string basic = "Basic " + b64(user + ":" + pass);
  for (std::string lengths : {"2\r\nContent-Length: 3", "3\r\nContent-Length: 2"}) {
    RawClient c(drive_port(info));
    c.send("PUT /dav/Cloud-testbucket/two.txt HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic +
           "\r\nContent-Length: " + lengths + "\r\n\r\nabc");
    net::testing::RawAnswer r = c.answer();
    EXPECT_EQ(r.status, 400) << lengths;
    EXPECT_NE(r.body.find("Content-Length 无效"), std::string::npos) << r.body;
    EXPECT_TRUE(c.closed_within(3000));
  }
  net::ClientRequest get;
  get.url = bucket_url() + "two.txt";
  get.headers = {{"Authorization", basic}};
  get.read_timeout = 10;
  EXPECT_EQ(net::fetch(get).status, 404) << "nothing was stored";
}

TEST_F(DriveAgent, SlowClientsOnBothServersLockNobodyOut) {
  // Two thousand sockets here, and as many at the agent's end of loopback.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(4096, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  ASSERT_GE(lim.rlim_cur, 2100u) << "cannot open enough sockets";
  const int dav = drive_port(info);
  constexpr int kSlow = 1000;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int port : {a.port, dav}) {
    for (int i = 0; i < kSlow; ++i) {
      auto c = std::make_unique<RawClient>(port);
      ASSERT_TRUE(c->connected()) << i;
      c->send("GET /api/ping HTTP/1.1\r\nX-Slow: ");  // a head begun and never finished
      slow.push_back(std::move(c));
    }
  }
  // Let the agent take every one of them before the prompt clients come: the timed
  // requests measure serving beside them, not the agent working through its backlog
  // (which a loaded machine, and a sanitizer build, can stretch to seconds).
  // Heads have a deadline of seconds, so this waits at most two.
  std::size_t threads = proc_status(a.proc->pid(), "Threads");
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::size_t now = proc_status(a.proc->pid(), "Threads");
    if (now == threads) break;
    threads = now;
  }

  std::string basic = "Basic " + b64(user + ":" + pass);
  net::ClientRequest propfind;
  propfind.method = "PROPFIND";
  propfind.url = url;
  propfind.headers = {{"Authorization", basic}, {"Depth", "1"}};
  propfind.connect_timeout = 5;
  propfind.read_timeout = 5;

  auto t0 = Clock::now();
  EXPECT_EQ(call(a.port, "GET", "/api/ping", "").status, 200);
  double ping_s = seconds_since(t0);
  t0 = Clock::now();
  EXPECT_EQ(call(a.port, "GET", "/api/status", a.token).status, 200);
  double status_s = seconds_since(t0);
  t0 = Clock::now();
  EXPECT_EQ(net::fetch(propfind).status, 207);
  double propfind_s = seconds_since(t0);
  std::printf("[ figures  ] %d slow per server, agent threads %zu: ping %.3f s, status %.3f s, "
              "PROPFIND %.3f s\n",
              kSlow, threads, ping_s, status_s, propfind_s);
  EXPECT_LT(ping_s, 1.0);
  EXPECT_LT(status_s, 1.0);
  EXPECT_LT(propfind_s, 1.0);
  // One thread per connection, and at most twice the cap of connections per server.
  EXPECT_LT(threads, 2u * 2u * 512u + 64u);

  // A second start on the same data directory still sees the running agent.
  AgentProc second({}, {{"MW_HOME", (dir / "data").string()},
                        {"MW_LOCAL_TOKEN", a.token},
                        {"MW_LOCAL_PORT", std::nullopt}});
  std::string line = second.line();
  EXPECT_EQ(second.wait(20), 0);
  ASSERT_FALSE(line.empty()) << second.err();
  Json j = parse_json(line);
  EXPECT_EQ(j.value("already", false), true) << line;
  EXPECT_EQ(j.value("port", 0), a.port) << line;

  // The slow ones do not keep their places: each is closed within its head's deadline.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  int closed = 0;
  for (auto& c : slow)
    if (c->closed_within(10)) ++closed;
  EXPECT_EQ(closed, 2 * kSlow);
}

}  // namespace
