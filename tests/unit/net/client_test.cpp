#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "net/http_client.h"
#include "net/http_server.h"
#include "net/tls_roots.h"

namespace mw::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = TransportError::Kind;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A peer built on our own server: the target picks the behaviour.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mw-net-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    server_ = std::make_unique<HttpServer>([this](ServerRequest& rq, ServerResponse& rs) { serve(rq, rs); },
                                           [] {
      ServerOptions o;
      o.server_name = "Peer/1";
      return o;
    }());
    port_ = server_->bind("127.0.0.1", 0);
    server_->start("t-peer");
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  void serve(ServerRequest& rq, ServerResponse& rs) {
    const std::string& t = rq.target();
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_method_ = rq.method();
      last_headers_ = rq.headers();
    }
    if (t.rfind("/status/", 0) == 0) {
      int code = std::stoi(t.substr(8));
      rs.send(code, {{"Content-Type", "text/plain"}, {"X-Code", std::to_string(code)}}, pattern(100), true);
    } else if (t == "/echo") {
      std::string body = rq.read_body_all(100 << 20);
      rs.send(200, {{"X-Len", rq.header("Content-Length").value_or("-")}}, body, true);
    } else if (t == "/big") {
      rs.begin(200, {{"Content-Type", "application/octet-stream"}}, 3u << 20, true);
      std::string all = pattern(3u << 20);
      for (std::size_t off = 0; off < all.size(); off += 262144) rs.write(std::string_view(all).substr(off, 262144));
      rs.finish();
    } else if (t == "/relay") {
      // Streams /big through to this client the way the drive relays a bucket object.
      ClientRequest up;
      up.url = url("/big");
      up.sink = [&rs](const ClientResponse& head, std::string_view piece) {
        if (!rs.started())
          rs.begin(head.status, {{"Content-Type", head.header("Content-Type")}},
                   std::stoull(head.header("Content-Length")), true);
        rs.write(piece);
      };
      ClientResponse r = fetch(up);
      if (!rs.started()) rs.begin(r.status, {}, 0, true);
      rs.finish();
    } else if (t == "/empty") {
      rs.send(204, {}, "", true);
    } else if (t == "/stall-head") {
      std::this_thread::sleep_for(3s);
      rs.send(200, {}, "late", true);
    } else if (t == "/stall-body") {
      rs.begin(200, {}, 100, true);
      rs.write("0123456789");
      std::this_thread::sleep_for(3s);
      rs.write(std::string(90, 'x'));
      rs.finish();
    } else if (t == "/slow-body") {
      // Bytes keep moving, slower than the stall limit but for longer than it in total.
      rs.begin(200, {}, std::nullopt, true);
      for (int i = 0; i < 8; ++i) {
        rs.write("tick");
        std::this_thread::sleep_for(150ms);
      }
      rs.finish();
    } else {
      rs.send(404, {}, "missing", true);
    }
  }

  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  fs::path dir_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::string last_method_;
  Headers last_headers_;
};

TEST_F(ClientTest, EveryStatusComesBackAsAnAnswer) {
  for (int code : {200, 201, 207, 301, 400, 401, 403, 404, 416, 500, 502, 503}) {
    ClientRequest rq;
    rq.url = url("/status/" + std::to_string(code));
    ClientResponse r = fetch(rq);
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.body, pattern(100));
    EXPECT_EQ(r.bytes, 100u);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.header("x-code"), std::to_string(code));
    EXPECT_EQ(r.header("X-CODE"), std::to_string(code));
    EXPECT_EQ(r.header("absent"), "");
  }
  ClientRequest rq;
  rq.url = url("/empty");
  EXPECT_EQ(fetch(rq).status, 204);
}

TEST_F(ClientTest, BodiesAreCappedAndMarkedTruncated) {
  struct Case {
    std::string path;
    std::size_t max_body, max_error_body;
    std::size_t kept;
    bool truncated;
  } cases[] = {
      {"/status/200", 10, 1000, 10, true},
      {"/status/200", 100, 0, 100, false},
      {"/status/404", 0, 5, 5, true},
      {"/status/500", 5, 1000, 100, false},
      {"/big", 1000, 0, 1000, true},
  };
  for (const Case& c : cases) {
    ClientRequest rq;
    rq.url = url(c.path);
    rq.max_body = c.max_body;
    rq.max_error_body = c.max_error_body;
    ClientResponse r = fetch(rq);
    EXPECT_EQ(r.body.size(), c.kept) << c.path;
    EXPECT_EQ(r.truncated, c.truncated) << c.path;
    EXPECT_EQ(r.bytes, c.kept) << c.path;
  }
}

TEST_F(ClientTest, SuccessStreamsToOutFileAndErrorsStayInMemory) {
  ClientRequest rq;
  rq.url = url("/big");
  rq.out_file = (dir_ / "big.bin").string();
  std::uint64_t last_seen = 0, total_seen = 0;
  rq.progress = [&](std::uint64_t done, std::uint64_t total) {
    last_seen = done;
    total_seen = total;
  };
  ClientResponse r = fetch(rq);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.bytes, 3u << 20);
  EXPECT_EQ(last_seen, 3u << 20);
  EXPECT_EQ(total_seen, 3u << 20);
  EXPECT_EQ(slurp(dir_ / "big.bin"), pattern(3u << 20));

  rq.url = url("/empty");  // an empty success still leaves an (empty) file
  rq.out_file = (dir_ / "empty.bin").string();
  EXPECT_EQ(fetch(rq).status, 204);
  EXPECT_TRUE(fs::exists(dir_ / "empty.bin"));

  rq.url = url("/status/404");
  rq.out_file = (dir_ / "err.bin").string();
  rq.max_error_body = 20;
  r = fetch(rq);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, pattern(20));
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(fs::exists(dir_ / "err.bin"));

  rq.url = url("/big");
  rq.out_file = (dir_ / "no-such-dir" / "x.bin").string();
  try {
    fetch(rq);
    ADD_FAILURE() << "writing into a missing folder succeeded";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind, Kind::Other);
    EXPECT_NE(std::string(e.what()).find("x.bin"), std::string::npos);
  }
}

TEST_F(ClientTest, SinkRelaysTheBodyAndItsErrorsPassThrough) {
  ClientRequest rq;
  rq.url = url("/relay");
  ClientResponse r = fetch(rq);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.body, pattern(3u << 20));

  // Errors from the sink come out of fetch() as they were thrown.
  rq.url = url("/big");
  std::size_t seen = 0;
  rq.sink = [&](const ClientResponse& head, std::string_view piece) {
    EXPECT_EQ(head.status, 200);
    seen += piece.size();
    if (seen > 100000) throw ConnectionLost("receiver went away");
  };
  EXPECT_THROW(fetch(rq), ConnectionLost);
  // Error statuses are not handed to the sink.
  rq.url = url("/status/404");
  r = fetch(rq);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, pattern(100));
}

TEST_F(ClientTest, UploadsFromMemoryAndFromAFileRange) {
  const std::string content = pattern(100000);
  { std::ofstream(dir_ / "src.bin", std::ios::binary) << content; }
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> length;
    std::string expect;
  } cases[] = {
      {0, std::nullopt, content},
      {100, 500, content.substr(100, 500)},
      {99000, std::nullopt, content.substr(99000)},
      {100000, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ClientRequest rq;
    rq.method = "PUT";
    rq.url = url("/echo");
    rq.body_file = (dir_ / "src.bin").string();
    rq.body_offset = c.offset;
    rq.body_length = c.length;
    ClientResponse r = fetch(rq);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.expect) << c.offset;
    EXPECT_EQ(r.header("X-Len"), std::to_string(c.expect.size()));
  }
  ClientRequest bad;
  bad.method = "PUT";
  bad.url = url("/echo");
  bad.body_file = (dir_ / "src.bin").string();
  bad.body_offset = 99999;
  bad.body_length = 2;
  EXPECT_THROW(fetch(bad), TransportError);

  // Memory bodies with any method; no "Expect: 100-continue" is sent.
  for (std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
    ClientRequest rq;
    rq.method = method;
    rq.url = url("/echo");
    rq.body = "{\"a\":1}";
    rq.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
    ClientResponse r = fetch(rq);
    EXPECT_EQ(r.body, "{\"a\":1}") << method;
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(last_method_, method);
    bool expect = false, empty = false;
    for (auto& [n, v] : last_headers_) {
      if (n == "Expect") expect = true;
      if (n == "X-Empty" && v.empty()) empty = true;
    }
    EXPECT_FALSE(expect);
    EXPECT_TRUE(empty);
  }
  // A POST without a body still says Content-Length: 0.
  ClientRequest rq;
  rq.method = "POST";
  rq.url = url("/echo");
  EXPECT_EQ(fetch(rq).header("X-Len"), "0");
}

TEST_F(ClientTest, HeaderValuesWithLineBreaksAreRefused) {
  ClientRequest rq;
  rq.url = url("/echo");
  rq.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  EXPECT_THROW(fetch(rq), std::invalid_argument);
}

TEST_F(ClientTest, RefusedConnectionIsConnectAndKeepsSecretsOutOfTheMessage) {
  HttpServer gone([](ServerRequest&, ServerResponse&) {}, {});
  int port = gone.bind("127.0.0.1", 0);
  gone.stop();
  ClientRequest rq;
  rq.url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/b/k?X-Amz-Signature=topsecret";
  try {
    fetch(rq);
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind, Kind::Connect);
    std::string m = e.what();
    EXPECT_FALSE(m.empty());
    EXPECT_EQ(m.find("topsecret"), std::string::npos);
    EXPECT_EQ(m.find("hunter2"), std::string::npos);
  }
}

TEST_F(ClientTest, ConnectTimeoutIsConnect) {
  // A listener that never accepts and whose queue is full drops further handshakes.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  ClientRequest rq;
  rq.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  rq.connect_timeout = 0.5;
  auto t0 = std::chrono::steady_clock::now();
  try {
    fetch(rq);
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind, Kind::Connect) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
}

TEST_F(ClientTest, StallsEndWithTimeoutNearReadTimeout) {
  for (std::string path : {"/stall-head", "/stall-body"}) {
    ClientRequest rq;
    rq.url = url(path);
    rq.read_timeout = 0.5;
    auto t0 = std::chrono::steady_clock::now();
    try {
      fetch(rq);
      ADD_FAILURE() << path;
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind, Kind::Timeout) << path << " " << e.what();
    }
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 450ms) << path;
    EXPECT_LT(took, 1500ms) << path;
  }
  // A slow but moving body is not a stall.
  ClientRequest rq;
  rq.url = url("/slow-body");
  rq.read_timeout = 0.5;
  ClientResponse r = fetch(rq);
  EXPECT_EQ(r.body.size(), 32u);
}

TEST_F(ClientTest, TlsToAPlainPortIsTls) {
  ClientRequest rq;
  rq.url = "https://127.0.0.1:" + std::to_string(port_) + "/status/200";
  rq.read_timeout = 3;
  try {
    fetch(rq);
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind, Kind::Tls) << e.what();
  }
}

// openssl s_server with a certificate from a throw-away CA.
class TlsPeer {
 public:
  explicit TlsPeer(const fs::path& dir) {
    std::string cmd = std::string("bash ") + MW_SOURCE_DIR + "/tests/support/testca.sh " + dir.string();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("testca.sh failed");
    HttpServer probe([](ServerRequest&, ServerResponse&) {}, {});
    port_ = probe.bind("127.0.0.1", 0);
    probe.stop();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(dir.c_str());
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      std::string accept = std::to_string(port_);
      ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", "server.pem", "-key",
               "server.key", "-www", "-quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {  // wait until it listens
      HttpServer check([](ServerRequest&, ServerResponse&) {}, {});
      try {
        check.bind("127.0.0.1", port_);
      } catch (const std::runtime_error&) {
        return;
      }
      check.stop();
      std::this_thread::sleep_for(50ms);
    }
  }
  ~TlsPeer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(ClientTest, ExtraCaBundleIsTrustedBesideTheSystemRoots) {
  TlsPeer peer(dir_ / "ca");
  ClientRequest rq;
  rq.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
  rq.read_timeout = 5;

  ::unsetenv("MW_CA_BUNDLE");
  detail::reset_extra_roots();
  try {
    fetch(rq);
    ADD_FAILURE() << "an unknown CA was trusted";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind, Kind::Tls) << e.what();
  }

  ::setenv("MW_CA_BUNDLE", (dir_ / "ca" / "ca.pem").c_str(), 1);
  detail::reset_extra_roots();
  EXPECT_EQ(fetch(rq).status, 200);
  rq.url = "https://localhost:" + std::to_string(peer.port()) + "/";
  EXPECT_EQ(fetch(rq).status, 200);

  // Read once: changing the variable later has no effect until the reset hook runs.
  ::setenv("MW_CA_BUNDLE", "/nonexistent", 1);
  EXPECT_EQ(fetch(rq).status, 200);

  // A file without certificates is a clear error, not a silent fall-back.
  std::ofstream(dir_ / "junk.pem") << "not a certificate\n";
  ::setenv("MW_CA_BUNDLE", (dir_ / "junk.pem").c_str(), 1);
  detail::reset_extra_roots();
  try {
    fetch(rq);
    ADD_FAILURE() << "junk bundle accepted";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind, Kind::Tls);
    EXPECT_NE(std::string(e.what()).find("MW_CA_BUNDLE"), std::string::npos);
  }
  ::unsetenv("MW_CA_BUNDLE");
  detail::reset_extra_roots();
}

TEST(UrlEncode, KeepsOnlyUnreservedAndChosenCharacters) {
  struct Case {
    std::string in, keep, out;
  } cases[] = {
      {"AZaz09-_.~", "", "AZaz09-_.~"},
      {"a b/c", "", "a%20b%2Fc"},
      {"a b/c", "/", "a%20b/c"},
      {"中", "", "%E4%B8%AD"},
      {std::string("x\0y", 3), "", "x%00y"},
      {"+=&?%", "", "%2B%3D%26%3F%25"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_encode(c.in, c.keep), c.out) << c.in;
}

}  // namespace
}  // namespace mw::net
