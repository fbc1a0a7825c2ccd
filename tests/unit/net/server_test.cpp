#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/http_server.h"
#include "unit/net/raw_client.h"

namespace mw::net {
namespace {

using testing::RawAnswer;
using testing::RawClient;
using testing::flood;
using testing::proc_status;
using namespace std::chrono_literals;

// A server on a free loopback port whose handler each test sets.
class ServerTest : public ::testing::Test {
 protected:
  // The server goes first: its destructor waits for handler calls that may report
  // errors into the members below.
  void TearDown() override { server_.reset(); }
  void start(Handler h, ServerOptions o = {}) {
    if (o.server_name.empty()) o.server_name = "TestServer/1.0";
    o.on_error = [this](const std::string& peer, const std::string& what) {
      std::lock_guard<std::mutex> lock(mu_);
      errors_.push_back(peer + " " + what);
    };
    server_ = std::make_unique<HttpServer>(std::move(h), std::move(o));
    port_ = server_->bind("127.0.0.1", 0);
    server_->start("t-http");
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

const Headers kText = {{"Content-Type", "text/plain"}};

// Answers "<method> <target> <body>" and keeps the connection.
void echo(ServerRequest& rq, ServerResponse& rs) {
  std::string body = rq.read_body_all(1 << 20);
  rs.send(200, kText, rq.method() + " " + rq.target() + " " + body, true);
}

TEST_F(ServerTest, AnyMethodReachesTheHandlerOnOneKeptConnection) {
  start(echo);
  RawClient c(port_);
  for (std::string m : {"GET", "POST", "PROPFIND", "MKCOL", "PROPPATCH", "LOCK", "BREW"}) {
    c.send(m + " /dav/x%20y?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab");
    RawAnswer a = c.answer();
    EXPECT_EQ(a.status, 200) << m;
    EXPECT_EQ(a.body, m + " /dav/x%20y?q=1 ab");
    EXPECT_EQ(a.headers["server"], "TestServer/1.0");
    EXPECT_NE(a.headers["date"].find("GMT"), std::string::npos);
    EXPECT_EQ(a.headers.count("connection"), 0u);
  }
}

TEST_F(ServerTest, MethodsOutsideTheAllowedListGet501WithoutTheHandler) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.allowed_methods = {"GET", "POST", "DELETE"};
  start([&](ServerRequest& rq, ServerResponse& rs) {
    ++calls;
    echo(rq, rs);
  }, o);
  RawClient c(port_);
  c.send("PUT /api/status HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.answer().status, 501);
  c.send("PROPFIND / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.answer().status, 501);
  EXPECT_EQ(calls.load(), 0);
  // The unread PUT body was dropped, not parsed as a request.
  c.send("GET /after HTTP/1.1\r\n\r\n");
  RawAnswer a = c.answer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET /after ");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  start(echo);
  RawClient c(port_);
  c.send("PUT /f HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(c.wait_for("HTTP/1.1 100 Continue\r\n\r\n", 1000));
  EXPECT_EQ(c.answer().status, 100);
  c.send("hello");
  RawAnswer a = c.answer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "PUT /f hello");
}

TEST_F(ServerTest, ExpectContinueWithoutReadingClosesInsteadOfGuessing) {
  start([](ServerRequest&, ServerResponse& rs) { rs.send(403, kText, "no", true); });
  RawClient c(port_);
  c.send("PUT /f HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  RawAnswer a = c.answer();
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.headers["connection"], "close");
  EXPECT_TRUE(c.closed_within(2000));
}

TEST_F(ServerTest, CurlUploadWithExpectDoesNotStall) {
  start(echo);
  ClientRequest rq;
  rq.method = "PUT";
  rq.url = url("/up");
  rq.headers = {{"Expect", "100-continue"}};
  rq.body = std::string(200000, 'x');
  auto t0 = std::chrono::steady_clock::now();
  ClientResponse r = fetch(rq);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 800ms);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), std::string("PUT /up ").size() + 200000);
}

TEST_F(ServerTest, KeepAliveFollowsTheAnswerAndTheRequest) {
  start([](ServerRequest& rq, ServerResponse& rs) {
    rs.send(200, kText, "x", rq.target() != "/close");
  });
  {
    RawClient c(port_);
    c.send("GET /keep HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.answer().status, 200);
    EXPECT_FALSE(c.closed_within(200));
    c.send("GET /close HTTP/1.1\r\n\r\n");
    RawAnswer a = c.answer();
    EXPECT_EQ(a.headers["connection"], "close");
    EXPECT_TRUE(c.closed_within(2000));
  }
  struct Case {
    const char* request;
    bool kept;
  } cases[] = {
      {"GET /keep HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET /keep HTTP/1.0\r\n\r\n", false},
      {"GET /keep HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Case& k : cases) {
    RawClient c(port_);
    c.send(k.request);
    RawAnswer a = c.answer();
    EXPECT_EQ(a.status, 200) << k.request;
    EXPECT_EQ(c.closed_within(300), !k.kept) << k.request;
  }
}

TEST_F(ServerTest, HandlerConnectionCloseHeaderCloses) {
  start([](ServerRequest&, ServerResponse& rs) {
    rs.send(401, {{"WWW-Authenticate", "Basic realm=\"M\""}, {"Connection", "close"}}, "M", true);
  });
  RawClient c(port_);
  c.send("GET / HTTP/1.1\r\n\r\n");
  RawAnswer a = c.answer();
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.head.find("Connection: close\r\n"), a.head.rfind("Connection: close\r\n"));
  EXPECT_TRUE(c.closed_within(2000));
}

TEST_F(ServerTest, UnreadBodyIsDrainedOrTheConnectionClosed) {
  start([](ServerRequest& rq, ServerResponse& rs) { rs.send(200, kText, rq.target(), true); });
  RawClient c(port_);
  // A small unread body (whose bytes look like a request) is dropped.
  std::string fake = "GET /smuggled HTTP/1.1\r\n\r\n";
  c.send("POST /one HTTP/1.1\r\nContent-Length: " + std::to_string(fake.size()) + "\r\n\r\n" + fake);
  EXPECT_EQ(c.answer().body, "/one");
  c.send("POST /two HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(c.answer().body, "/two");
  c.send("GET /three HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.answer().body, "/three");
  // A large one is not read: the answer says close, and the connection ends.
  c.send("PUT /big HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n" + std::string(1000, 'x'));
  RawAnswer a = c.answer();
  EXPECT_EQ(a.body, "/big");
  EXPECT_EQ(a.headers["connection"], "close");
  EXPECT_TRUE(c.closed_within(2000));
}

TEST_F(ServerTest, ChunkedRequestBodyArrivesInPieces) {
  std::optional<std::uint64_t> len = 7;
  bool chunked = false;
  start([&](ServerRequest& rq, ServerResponse& rs) {
    len = rq.content_length();
    chunked = rq.chunked();
    echo(rq, rs);
  });
  RawClient c(port_);
  c.send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki");
  std::this_thread::sleep_for(50ms);
  c.send("\r\n5;ext=1\r\npedia\r\n");
  std::this_thread::sleep_for(50ms);
  c.send("0\r\nTrailer: x\r\n\r\n");
  RawAnswer a = c.answer();
  EXPECT_EQ(a.body, "POST /c Wikipedia");
  EXPECT_TRUE(chunked);
  EXPECT_FALSE(len.has_value());
  c.send("GET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.answer().body, "GET /next ");
}

// Resident memory of this process in KiB; 0 where the system does not say.
std::size_t rss_kib() { return proc_status(getpid(), "VmRSS"); }

// Chunk framing that never ends (an extension, a trailer, a size of leading zeros) must
// not be held in memory, whether the handler reads the body or the server drains it
// after an early answer: the connection is closed and memory stays flat.
TEST_F(ServerTest, EndlessChunkFramingIsRefusedWithoutGrowingMemory) {
  std::atomic<int> read_errors{0};
  start([&](ServerRequest& rq, ServerResponse& rs) {
    if (rq.target() == "/read") {
      try {
        rq.read_body_all(1 << 20);
      } catch (const std::runtime_error&) {
        ++read_errors;
        rs.send(400, kText, "bad body", false);
        return;
      }
    }
    rs.send(200, kText, "early", true);  // the body is drained afterwards
  });
  if (rss_kib() == 0) GTEST_SKIP() << "no /proc/self/status here";
  struct Case {
    std::string target, framing;
    char filler;
  } cases[] = {
      {"/early", "1;", 'a'},                     // a chunk extension without a line end
      {"/early", "5\r\nhello\r\n0\r\nX: ", 'b'},  // a trailer field without a line end
      {"/early", "0\r\n", 'c'},                  // trailer lines of "cccc..."
      {"/early", "", '0'},                       // a size of nothing but zeros
      {"/read", "1;", 'a'},
      {"/read", "0\r\nX: ", 'b'},
  };
  constexpr std::size_t kFlood = 100u << 20;
  for (const Case& k : cases) {
    const std::size_t before = rss_kib();
    RawClient c(port_);
    flood(c,
          "POST " + k.target + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + k.framing,
          k.filler, kFlood);
    const std::size_t after = rss_kib();
    EXPECT_LT(after, before + 4096) << k.target << " " << k.framing << ": " << before << " -> "
                                    << after << " KiB";
    std::printf("[ figures  ] %s %-22s RSS %zu -> %zu KiB\n", k.target.c_str(),
                ::testing::PrintToString(k.framing).c_str(), before, after);
    EXPECT_TRUE(c.closed_within(3000)) << k.target << " " << k.framing;
  }
  EXPECT_EQ(read_errors.load(), 2);
}

// A chunk-size line may carry 128 bytes with its extensions, and a trailer as much as a
// head; one byte more is refused, whether it arrives whole or in pieces.
TEST_F(ServerTest, ChunkLineAndTrailerLimits) {
  ServerOptions o;
  o.max_header_bytes = 4096;
  start(echo, o);
  // A chunk-size line of `digits` and extensions up to `length` bytes.
  auto line = [](const std::string& digits, std::size_t length) {
    return digits + ";" + std::string(length - digits.size() - 1, 'e');
  };
  const std::string trailer_ok = "X: " + std::string(4000, 't') + "\r\n";
  const std::string trailer_long = "X: " + std::string(4200, 't') + "\r\n";
  struct Case {
    std::string body;
    bool ok;
    bool split;  // sent a byte at a time for its first 200 bytes
  } cases[] = {
      {line("1", 128) + "\r\nA\r\n0\r\n\r\n", true, false},
      {line("1", 129) + "\r\nA\r\n0\r\n\r\n", false, false},
      {line("1", 128) + "\r\nA\r\n0\r\n\r\n", true, true},
      {line("1", 129) + "\r\nA\r\n0\r\n\r\n", false, true},
      {line("0000001", 128) + "\r\nA\r\n0\r\n\r\n", true, false},
      {line("00000001", 129) + "\r\nA\r\n0\r\n\r\n", false, false},
      {"1\r\nA\r\n2\r\nBC\r\n" + line("1", 129) + "\r\nD\r\n0\r\n\r\n", false, false},
      {"1\r\nA\r\n" + line("0", 128) + "\r\n\r\n", true, false},
      {"1\r\nA\r\n" + line("0", 129) + "\r\n\r\n", false, false},
      {"1\r\nA\r\n0\r\n" + trailer_ok + "\r\n", true, false},
      {"1\r\nA\r\n0\r\n" + trailer_long + "\r\n", false, false},
  };
  for (const Case& k : cases) {
    RawClient c(port_);
    std::string req = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + k.body;
    try {
      if (k.split) {
        for (std::size_t i = 0; i < 200 && i < req.size(); ++i) c.send(req.substr(i, 1));
        if (req.size() > 200) c.send(req.substr(200));
      } else {
        c.send(req);
      }
    } catch (const std::runtime_error&) {
    }
    RawAnswer a = c.answer();
    const std::string what = k.body.substr(0, 12) + "… (" + std::to_string(k.body.size()) + ")";
    if (k.ok) {
      EXPECT_EQ(a.status, 200) << what;
      EXPECT_EQ(a.body.substr(0, 8), "POST /c ") << what;
    } else {
      EXPECT_NE(a.status, 200) << what;
      EXPECT_TRUE(c.closed_within(3000)) << what;
    }
  }
}

TEST_F(ServerTest, LargeSizedBodyIsReadCompletely) {
  std::mutex mu;
  std::string got;
  start([&](ServerRequest& rq, ServerResponse& rs) {
    std::string mine;
    char buf[1000];
    while (std::size_t n = rq.read_body(buf, sizeof buf)) mine.append(buf, n);
    // Kept before the answer: once the last answer is read the test may end, and `mu`
    // with it, while this thread would still be about to lock it.
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!mine.empty()) got = mine;
    }
    rs.send(200, kText, std::to_string(mine.size()), true);
  });
  std::string body;
  for (int i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 26);
  RawClient c(port_);
  c.send("PUT /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
         "GET /y HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.answer().body, "300000");
  EXPECT_EQ(c.answer().body, "0");  // the pipelined request after the body
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(got, body);
}

TEST_F(ServerTest, StreamedAnswersChunkedAndSized) {
  start([](ServerRequest& rq, ServerResponse& rs) {
    std::optional<std::uint64_t> len;
    if (rq.target() == "/sized") len = 11;
    rs.begin(200, {{"Content-Type", "text/plain"}, {"Content-Length", "999"}}, len, true);
    rs.write("hello");
    rs.write("");
    rs.write(" world");
    rs.finish();
  });
  RawClient c(port_);
  for (std::string t : {"/chunked", "/sized", "/chunked"}) {
    c.send("GET " + t + " HTTP/1.1\r\n\r\n");
    RawAnswer a = c.answer();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hello world") << t;
    if (t == "/sized") {
      EXPECT_EQ(a.headers["content-length"], "11");
    } else {
      EXPECT_EQ(a.headers["transfer-encoding"], "chunked");
      EXPECT_EQ(a.headers.count("content-length"), 0u);
    }
  }
  // The client library reads both framings too.
  ClientRequest rq;
  rq.url = url("/chunked");
  EXPECT_EQ(fetch(rq).body, "hello world");
  rq.url = url("/sized");
  EXPECT_EQ(fetch(rq).body, "hello world");
}

TEST_F(ServerTest, ShortStreamedBodyClosesTheConnection) {
  start([](ServerRequest&, ServerResponse& rs) {
    rs.begin(200, kText, 10, true);
    rs.write("abc");
    rs.finish();
  });
  RawClient c(port_);
  c.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.wait_for("abc"));
  EXPECT_TRUE(c.closed_within(2000));
}

TEST_F(ServerTest, HeadAnswersCarryNoBody) {
  start([](ServerRequest& rq, ServerResponse& rs) {
    if (rq.target() == "/stream") {
      rs.begin(200, kText, 5, true);
      rs.write("hello");
      rs.finish();
    } else {
      rs.send(200, {{"Content-Type", "text/plain"}, {"Content-Length", "12345"}, {"DAV", "1"}}, "", true);
    }
  });
  RawClient c(port_);
  c.send("HEAD /file HTTP/1.1\r\n\r\nHEAD /stream HTTP/1.1\r\n\r\nGET /stream HTTP/1.1\r\n\r\n");
  RawAnswer a = c.answer(true);
  EXPECT_EQ(a.headers["content-length"], "12345");
  EXPECT_LT(a.head.find("Content-Length"), a.head.find("DAV"));  // the handler's order is kept
  RawAnswer b = c.answer(true);
  EXPECT_EQ(b.headers["content-length"], "5");
  RawAnswer g = c.answer();
  EXPECT_EQ(g.body, "hello");
  // The client's HEAD does not wait for the announced body.
  ClientRequest rq;
  rq.method = "HEAD";
  rq.head = true;
  rq.url = url("/file");
  rq.read_timeout = 5;
  auto t0 = std::chrono::steady_clock::now();
  ClientResponse r = fetch(rq);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "12345");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(ServerTest, ContentLengthIsAlwaysTheRealBodyLength) {
  start([](ServerRequest&, ServerResponse& rs) {
    rs.send(200, {{"Content-Type", "application/json"}, {"Content-Length", "1"}, {"X-After", "y"}}, "{\"ok\":true}", true);
  });
  RawClient c(port_);
  c.send("GET / HTTP/1.1\r\n\r\n");
  RawAnswer a = c.answer();
  EXPECT_EQ(a.body, "{\"ok\":true}");
  EXPECT_EQ(a.headers["content-length"], "11");
  // Status line, Server, Date, then the handler's headers in its order.
  auto pos = [&](const char* s) { return a.head.find(s); };
  EXPECT_LT(pos("Server:"), pos("Date:"));
  EXPECT_LT(pos("Date:"), pos("Content-Type:"));
  EXPECT_LT(pos("Content-Type:"), pos("Content-Length:"));
  EXPECT_LT(pos("Content-Length:"), pos("X-After:"));
}

TEST_F(ServerTest, BrokenRequestHeadsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.max_header_bytes = 4096;
  start([&](ServerRequest& rq, ServerResponse& rs) {
    ++calls;
    echo(rq, rs);
  }, o);
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},  // a TLS hello, no blank line
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
      {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n", 431},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
  };
  for (const Case& k : cases) {
    RawClient c(port_);
    c.send(k.bytes);
    RawAnswer a = c.answer(false, 2000);
    EXPECT_EQ(a.status, k.status) << k.bytes.substr(0, 40);
    EXPECT_TRUE(c.closed_within(2000)) << k.bytes.substr(0, 40);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerTest, MalformedContentLengthReachesTheHandlerRaw) {
  struct Seen {
    std::string raw;
    bool has_len = true;
    std::string read_error;
  };
  std::mutex mu;
  Seen seen;
  start([&](ServerRequest& rq, ServerResponse& rs) {
    std::lock_guard<std::mutex> lock(mu);
    seen.raw = rq.header("content-length").value_or("<none>");
    seen.has_len = rq.content_length().has_value();
    try {
      char b[10];
      rq.read_body(b, sizeof b);
    } catch (const std::exception& e) {
      seen.read_error = e.what();
    }
    rs.send(400, kText, "bad length", true);
  });
  // Copies that disagree reach the handler as one list, never as the first copy alone
  // (which would pass for a valid length).
  struct Case {
    std::string fields, raw;
  };
  std::vector<Case> cases = {
      {"Content-Length: abc", "abc"},
      {"Content-Length: -5", "-5"},
      {"Content-Length: 1, 2", "1, 2"},
      {"Content-Length: 5\r\nContent-Length: 7", "5, 7"},
      {"Content-Length: 5\r\nX: y\r\ncontent-length: 5, 6", "5, 5, 6"},
  };
  for (const Case& k : cases) {
    RawClient c(port_);
    c.send("POST /api/x HTTP/1.1\r\n" + k.fields + "\r\n\r\n");
    RawAnswer a = c.answer();
    EXPECT_EQ(a.status, 400) << k.fields;
    EXPECT_TRUE(c.closed_within(2000)) << k.fields;
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen.raw, k.raw);
    EXPECT_FALSE(seen.has_len) << k.fields;
    EXPECT_FALSE(seen.read_error.empty()) << k.fields;
  }
}

TEST_F(ServerTest, BodyShorterThanAnnouncedThrowsConnectionLost) {
  std::atomic<int> lost{0};
  std::atomic<bool> done{false};
  start([&](ServerRequest& rq, ServerResponse& rs) {
    try {
      rq.read_body_all(1000);
    } catch (const ConnectionLost&) {
      ++lost;
      done = true;
      throw;
    }
    done = true;
    rs.send(200, kText, "", true);
  });
  RawClient c(port_);
  c.send("PUT /x HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789");
  c.shutdown_write();
  EXPECT_TRUE(c.closed_within(3000));
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lost.load(), 1);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rfind("127.0.0.1:", 0), 0u);
}

TEST_F(ServerTest, HandlerErrorsGive500OrDropTheConnection) {
  start([](ServerRequest& rq, ServerResponse& rs) {
    if (rq.target() == "/late") {
      rs.begin(200, kText, std::nullopt, true);
      rs.write("part");
      throw std::runtime_error("late failure");
    }
    if (rq.target() == "/inject") {
      rs.send(200, {{"X-Name", "a\r\nSet-Cookie: evil"}}, "", true);
      return;
    }
    if (rq.target() == "/silent") return;
    throw std::runtime_error("early failure");
  });
  for (std::string t : {"/early", "/inject", "/silent"}) {
    RawClient c(port_);
    c.send("GET " + t + " HTTP/1.1\r\n\r\n");
    RawAnswer a = c.answer();
    EXPECT_EQ(a.status, 500) << t;
    EXPECT_EQ(a.head.find("evil"), std::string::npos);
    EXPECT_TRUE(c.closed_within(2000)) << t;
  }
  RawClient c(port_);
  c.send("GET /late HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.wait_for("part"));
  EXPECT_TRUE(c.closed_within(2000));
  auto errs = errors();
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_NE(errs[0].find("early failure"), std::string::npos);
  EXPECT_NE(errs[3].find("late failure"), std::string::npos);
}

TEST_F(ServerTest, OddTargetsArePassedAsSent) {
  start(echo);
  const std::string targets[] = {
      "*", "/a%00b", "/%zz%", "http://example.com/x?y", "/dav/%E4%B8%AD/../..", "/\xe4\xb8\xad",
      "/" + std::string(3000, 'p') + "?" + std::string(3000, 'q'), "/a//b///",
  };
  RawClient c(port_);
  for (const std::string& t : targets) {
    c.send("OPTIONS " + t + " HTTP/1.1\r\n\r\n");
    RawAnswer a = c.answer();
    EXPECT_EQ(a.status, 200) << t.substr(0, 40);
    EXPECT_EQ(a.body, "OPTIONS " + t + " ") << t.substr(0, 40);
  }
  // A target with a control character is not a request.
  RawClient d(port_);
  d.send("GET /a\x01z HTTP/1.1\r\n\r\n");
  EXPECT_EQ(d.answer().status, 400);
}

TEST_F(ServerTest, IdleConnectionsNeverBlockNewRequests) {
  ServerOptions o;
  o.max_connections = 512;
  o.idle_timeout = 60;
  start([](ServerRequest&, ServerResponse& rs) { rs.send(200, kText, "ok", true); }, o);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 600; ++i) idle.push_back(std::make_unique<RawClient>(port_));
  ClientRequest rq;
  rq.url = url("/");
  rq.read_timeout = 3;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ClientResponse r = fetch(rq);
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  // A connection in the middle of a request head goes only after every idle one.
  RawClient busy(port_);
  busy.send("GET /slow HTTP/1.1\r\n");
  for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<RawClient>(port_));
  busy.send("\r\n");
  EXPECT_EQ(busy.answer().status, 200);
}

// Clients that take their time inside a request (a head sent a byte at a time, or the
// body of an answered request) hold no place for long: the cap pushes them out for a
// prompt client, and a deadline ends them even when nobody else comes.
TEST_F(ServerTest, SlowClientsArePushedOutAndTimedOut) {
  const std::string kSlowHead = "GET /slow HTTP/1.1\r\nX-Slow: ";
  const std::string kSlowBody =
      "POST /early HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffff\r\nab";
  for (const std::string& start_bytes : {kSlowHead, kSlowBody}) {
    SCOPED_TRACE(start_bytes);
    ServerOptions o;
    o.max_connections = 8;
    o.head_timeout = 60;
    start([](ServerRequest& rq, ServerResponse& rs) { rs.send(200, kText, rq.target(), true); },
          o);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 20; ++i) {
      slow.push_back(std::make_unique<RawClient>(port_));
      slow.back()->send(start_bytes);
      if (start_bytes == kSlowBody) {
        EXPECT_EQ(slow.back()->answer().body, "/early");
      }
    }
    for (int i = 0; i < 3; ++i) {
      RawClient c(port_);
      auto t0 = std::chrono::steady_clock::now();
      c.send("GET /prompt HTTP/1.1\r\n\r\n");
      RawAnswer a = c.answer(false, 3000);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "/prompt");
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
    server_.reset();

    // Alone, a client that keeps sending a byte now and then is still ended.
    o.head_timeout = 0.5;
    start([](ServerRequest& rq, ServerResponse& rs) { rs.send(200, kText, rq.target(), true); },
          o);
    RawClient c(port_);
    c.send(start_bytes);
    if (start_bytes == kSlowBody) {
      EXPECT_EQ(c.answer().body, "/early");
    }
    auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - t0 < 4s) {
      try {
        c.send("a");
      } catch (const std::runtime_error&) {
        break;
      }
      closed = c.closed_within(100);
    }
    EXPECT_TRUE(closed || c.closed_within(100));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    server_.reset();
  }
}

TEST_F(ServerTest, IdleTimeoutClosesAKeptConnection) {
  ServerOptions o;
  o.idle_timeout = 0.3;
  start([](ServerRequest&, ServerResponse& rs) { rs.send(200, kText, "ok", true); }, o);
  RawClient c(port_);
  c.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.answer().status, 200);
  EXPECT_TRUE(c.closed_within(3000));
}

TEST_F(ServerTest, IoTimeoutEndsAStalledBody) {
  std::atomic<bool> lost{false};
  ServerOptions o;
  o.io_timeout = 0.3;
  start([&](ServerRequest& rq, ServerResponse&) {
    try {
      rq.read_body_all(100);
    } catch (const ConnectionLost&) {
      lost = true;
      throw;
    }
  }, o);
  RawClient c(port_);
  c.send("PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(c.closed_within(3000));
  EXPECT_TRUE(lost.load());
}

TEST_F(ServerTest, StopEndsTheAcceptLoopAndIdleConnectionsPromptly) {
  std::atomic<bool> in_handler{false};
  std::atomic<bool> release{false};
  start([&](ServerRequest& rq, ServerResponse& rs) {
    if (rq.target() == "/slow") {
      in_handler = true;
      while (!release) std::this_thread::sleep_for(5ms);
    }
    rs.send(200, kText, "ok", true);
  });
  RawClient idle(port_);
  idle.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(idle.answer().status, 200);
  RawClient busy(port_);
  busy.send("GET /slow HTTP/1.1\r\n\r\n");
  while (!in_handler) std::this_thread::sleep_for(5ms);

  auto t0 = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_TRUE(idle.closed_within(1000));
  EXPECT_FALSE(RawClient(port_).connected());
  // The request in progress still gets its answer, then the connection closes.
  release = true;
  RawAnswer a = busy.answer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["connection"], "close");
  server_->stop();  // again: harmless
  server_.reset();
}

TEST_F(ServerTest, StopFromAHandlerAndDestroyWhileConnectionsLive) {
  std::atomic<bool> stopped{false};
  start([&](ServerRequest&, ServerResponse& rs) {
    server_->stop();
    stopped = true;
    rs.send(200, kText, "bye", true);
  });
  RawClient c(port_);
  c.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.answer().body, "bye");
  EXPECT_TRUE(stopped.load());
  RawClient other(port_);
  EXPECT_FALSE(other.connected());
  server_.reset();  // connection threads may still be finishing: they own what they use
  std::this_thread::sleep_for(50ms);
}

// The handler may use its owner's state: once the server is destroyed no call may run.
// A call blocked on its own work is waited for; one blocked on the client is woken by
// the connection's shutdown at once rather than after io_timeout.
TEST_F(ServerTest, DestroyingTheServerWaitsForHandlerCalls) {
  std::atomic<bool> in_slow{false}, in_read{false}, release{false};
  std::atomic<int> ended{0};
  ServerOptions o;
  o.io_timeout = 30;
  start(
      [&](ServerRequest& rq, ServerResponse& rs) {
        if (rq.target() == "/slow") {
          in_slow = true;
          while (!release) std::this_thread::sleep_for(5ms);
        } else {
          in_read = true;
          try {
            rq.read_body_all(1000);
          } catch (const ConnectionLost&) {
          }
        }
        ++ended;
        rs.send(200, kText, "ok", true);
      },
      o);
  RawClient slow(port_), reader(port_);
  slow.send("GET /slow HTTP/1.1\r\n\r\n");
  reader.send("POST /read HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  while (!in_slow || !in_read) std::this_thread::sleep_for(5ms);

  std::atomic<bool> destroyed{false};
  std::thread killer([&] {
    server_.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(destroyed.load()) << "the server went while a handler still ran";
  EXPECT_EQ(ended.load(), 1) << "the call waiting for the client was not woken";
  release = true;
  killer.join();
  EXPECT_EQ(ended.load(), 2);
}

// Connections are served on the thread that accepted them. Requests held in the handler
// (a slow job start, a large transfer), several of them waiting for each other, must
// never leave the server without a thread accepting: a burst of others is answered
// meanwhile, and a stop still ends every waiting thread at once.
TEST_F(ServerTest, HeldRequestsNeverStopOthersFromBeingAnswered) {
  constexpr int kHeld = 3;
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  start([&](ServerRequest& rq, ServerResponse& rs) {
    if (rq.target() == "/held") {
      // Each held call waits for all of them: calls sharing a thread never all arrive.
      ++held;
      auto until = std::chrono::steady_clock::now() + 10s;
      while ((held < kHeld || !release) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
      rs.send(held == kHeld && release ? 200 : 504, kText, "held", false);
      return;
    }
    rs.send(200, kText, "ok", false);
  });
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kHeld; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    slow.back()->send("GET /held HTTP/1.1\r\n\r\n");
  }
  auto until = std::chrono::steady_clock::now() + 5s;
  while (held < kHeld && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(held.load(), kHeld);

  // Many at once, so that every thread of the server is busy now and then.
  constexpr int kClients = 8, kEach = 25;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        RawClient c(port_);
        c.send("GET /quick HTTP/1.1\r\n\r\n");
        RawAnswer a = c.answer(false, 3000);
        if (a.status == 200 && a.body == "ok") ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kEach);

  release = true;
  for (auto& c : slow) EXPECT_EQ(c->answer().status, 200);
  // Several threads wait in accept after the burst: the stop ends each of them.
  auto t0 = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_FALSE(RawClient(port_).connected());
}

TEST(HttpServerBind, ReportsThePortAndFailsOnATakenOne) {
  HttpServer a([](ServerRequest&, ServerResponse& rs) { rs.send(204, {}, "", true); }, {});
  int port = a.bind("127.0.0.1", 0);
  EXPECT_GT(port, 0);
  EXPECT_EQ(a.port(), port);
  a.start("t-bind");
  HttpServer b([](ServerRequest&, ServerResponse& rs) { rs.send(204, {}, "", true); }, {});
  EXPECT_THROW(b.bind("127.0.0.1", port), std::runtime_error);
  EXPECT_THROW(b.bind("192.0.2.1", 0), std::runtime_error);  // not an address of this machine
  // Address reuse: the port can be bound again at once after a stop.
  a.stop();
  HttpServer c([](ServerRequest&, ServerResponse& rs) { rs.send(204, {}, "", true); }, {});
  EXPECT_EQ(c.bind("127.0.0.1", port), port);
}

}  // namespace
}  // namespace mw::net
