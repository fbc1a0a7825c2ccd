// The S3 client against a real S3 endpoint: s3rver behind the strict SigV4 gate,
// which rejects any wrong signature or payload hash.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "s3/s3.h"
#include "support/s3_peer.h"
#include "support/tempdir.h"
#include "util/crypto.h"
#include "util/home.h"

namespace fs = std::filesystem;

namespace mw {
namespace {

using test::S3Peer;
using test::TempDir;

// Builds the provider record S3 takes from the peer. style defaults to path addressing, and
// "virtual" puts the bucket in the host name (see BucketStyles).
Json record(const S3Peer& peer, const std::string& style = "path") {
  return Json{{"endpoint", peer.endpoint()},
              {"bucket", peer.bucket()},
              {"access_key", peer.key()},
              {"secret_key", peer.secret()},
              {"style", style}};
}

// Counts the requests that pass through the real transport.
struct Counter {
  // Each entry is the method plus the raw query after "?", empty when there is none, for example
  // "PUT partNumber=1&uploadId=...".
  std::vector<std::string> calls;  // "METHOD query"
  S3::Sender sender() {
    // The lambda captures this, so the Counter must outlive any S3 holding the sender. Each
    // request is passed unchanged to net::fetch.
    return [this](const net::ClientRequest& r) {
      size_t q = r.url.find('?');
      calls.push_back(r.method + " " + (q == std::string::npos ? "" : r.url.substr(q + 1)));
      return net::fetch(r);
    };
  }
};

void make_file(const fs::path& p, std::uint64_t size) {
  // A repeating pattern that differs per MiB, so a misplaced part changes the hash.
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::uint64_t done = 0, n = 0; done < size; ++n) {
    // Byte i of MiB n is (i*31 + n*7) & 0xff; byte 1 is 31 in MiB 0 and 38 in MiB 1. The last
    // block is cut to what remains, and size 0 writes an empty file.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + n * 7) & 0xff);
    std::uint64_t k = std::min<std::uint64_t>(block.size(), size - done);
    out.write(block.data(), static_cast<std::streamsize>(k));
    done += k;
  }
}

template <typename F>
S3Error error_of(F&& f) {
  try {
    f();
  } catch (const S3Error& e) {
    return e;
  }
  ADD_FAILURE() << "no S3Error";
  return S3Error(-1, "");
}

class Bucket : public ::testing::Test {
 protected:
  // One S3 peer is started per suite and shared by every Bucket test, so objects persist between
  // them. Each test gets its own TempDir.
  static void SetUpTestSuite() { peer_ = new S3Peer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static S3Peer* peer_;
  TempDir dir_;
};
S3Peer* Bucket::peer_ = nullptr;

TEST_F(Bucket, BytesRoundTripWithAwkwardKey) {
  S3 s3(record(*peer_));
  EXPECT_TRUE(s3.test());
  // The space, non-ASCII letters, "+", "&" and "=" must be encoded the same way in the URL and in
  // the signed path, or the gate refuses the request.
  const std::string key = "_marrowick/a b/中 文+&=.txt";
  EXPECT_TRUE(s3.put_bytes(key, "hello world", "text/plain"));
  EXPECT_EQ(s3.get_bytes(key), "hello world");
  net::Headers h = s3.head(key);
  EXPECT_EQ(S3::header(h, "Content-Length"), "11");
  // _etag strips the quotes, leaving the MD5 hex of the 11 stored bytes.
  EXPECT_EQ(S3::_etag(S3::header(h, "ETag")), "5eb63bbbe01eeed093cb22bb8f5acdc3");
  EXPECT_EQ(S3::header(h, "Content-Type"), "text/plain");

  // The second argument is a size cap. 11 admits the 11-byte object; 10 refuses it with status 0.
  EXPECT_EQ(s3.get_bytes(key, 11), "hello world");
  S3Error big = error_of([&] { s3.get_bytes(key, 10); });
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.msg, "对象过大");

  EXPECT_TRUE(s3.del(key));
  // A HEAD answer has no body, so the message is built from status and method. The GET below does
  // have an XML body, which gives the S3 code NoSuchKey.
  S3Error gone = error_of([&] { s3.head(key); });
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.msg, "对象存储请求失败 (404 HEAD)");
  S3Error missing = error_of([&] { s3.get_bytes(key); });
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.code, "NoSuchKey");
}

TEST_F(Bucket, PutFileSizesAndPartCounts) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> calls;
  };
  const std::string p = "partNumber=";
  // kSingleLimit bytes still go as one PUT. One byte more switches to multipart: initiate, five
  // part PUTs, then complete. Five parts means the part size p satisfies 4p < kSingleLimit + 1 <=
  // 5p. Only prefixes are compared, because uploadId changes each time.
  const Case cases[] = {
      {0, {"PUT "}},
      {S3::kSingleLimit, {"PUT "}},
      {S3::kSingleLimit + 1,
       {"POST uploads=", "PUT " + p + "1&uploadId=", "PUT " + p + "2&uploadId=",
        "PUT " + p + "3&uploadId=", "PUT " + p + "4&uploadId=", "PUT " + p + "5&uploadId=",
        "POST uploadId="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fs::path src = dir_ / "src.bin";
    make_file(src, c.size);
    Counter count;
    S3 s3(record(*peer_), count.sender());
    ASSERT_TRUE(s3.put_file("up/file.bin", src.string()));
    ASSERT_EQ(count.calls.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i)
      EXPECT_EQ(count.calls[i].substr(0, c.calls[i].size()), c.calls[i]);

    fs::path back = dir_ / "back.bin";
    EXPECT_EQ(s3.download("up/file.bin", back.string()), back.string());
    EXPECT_EQ(fs::file_size(back), c.size);
    // SHA-256 of source and download must match. Because the pattern differs per MiB, a part
    // stored in the wrong place changes the hash.
    EXPECT_EQ(sha256_file_hex(back), sha256_file_hex(src));
  }
}

TEST_F(Bucket, DownloadReplacesOnlyWhenComplete) {
  S3 s3(record(*peer_));
  s3.put_bytes("d/obj", "new content");
  fs::path dst = dir_ / "nested" / "deeper" / "out.txt";
  // The missing parent directories are created, and no partial file is left next to the result.
  EXPECT_EQ(s3.download("d/obj", dst.string()), dst.string());
  EXPECT_EQ(test::read_file(dst), "new content");
  EXPECT_EQ(test::partials(dst.parent_path()), std::vector<std::string>{});

  test::write_file(dst, "old content");
  // A failed download leaves the existing file's old content untouched and no partial file behind.
  S3Error e = error_of([&] { s3.download("d/missing", dst.string()); });
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.msg, "云端下载失败 (404)");
  EXPECT_EQ(test::read_file(dst), "old content");
  EXPECT_EQ(test::partials(dst.parent_path()), std::vector<std::string>{});

  s3.download("d/obj", dst.string());
  EXPECT_EQ(test::read_file(dst), "new content");
}

// Two downloads of one object to one place at once (two opens of one cloud file):
// each writes a partial file of its own, so neither can tear the other's bytes.
TEST_F(Bucket, TwoDownloadsToOnePlaceUseTheirOwnPartialFiles) {
  fs::path dst = dir_ / "same.bin";
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> outs;
  // Both requests are held until both have named their partial files; each then
  // writes bytes of its own, as two answers arriving interleaved would.
  S3::Sender send = [&](const net::ClientRequest& r) {
    // Each sender records its out_file under the lock and wakes the other. It then waits, up to 10
    // seconds, until both are recorded, and writes its own 100000 letters outside the lock: 'a'
    // for the first, 'b' for the second.
    std::unique_lock<std::mutex> lock(m);
    outs.push_back(r.out_file);
    std::size_t me = outs.size();
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return outs.size() == 2; });
    lock.unlock();
    test::write_file(r.out_file, std::string(100000, me == 1 ? 'a' : 'b'));
    net::ClientResponse resp;
    resp.status = 200;
    return resp;
  };
  S3 s3(record(*peer_), send);
  // The two downloads share one S3 on two threads.
  std::thread other([&] { s3.download("k", dst.string()); });
  s3.download("k", dst.string());
  other.join();

  ASSERT_EQ(outs.size(), 2u);
  EXPECT_NE(outs[0], outs[1]);
  for (const std::string& o : outs) {
    EXPECT_EQ(o.rfind(dst.string() + ".", 0), 0u) << o;
    // A partial name is the destination, a dot, then 19 more characters (12 + 7).
    EXPECT_EQ(o.size(), dst.string().size() + 1 + 12 + 7) << o;
  }
  std::string got = test::read_file(dst);
  // The result is one writer's bytes whole, never a mix, and no partial file remains.
  EXPECT_TRUE(got == std::string(100000, 'a') || got == std::string(100000, 'b'));
  EXPECT_EQ(test::partials(dir_.path()), std::vector<std::string>{});
}

TEST_F(Bucket, PresignedGetWithRange) {
  S3 s3(record(*peer_));
  s3.put_bytes("p/doc.pdf", "0123456789");
  net::ClientRequest req;
  req.url = s3.presign("p/doc.pdf", 900);
  req.headers = {{"Range", "bytes=2-5"}};
  net::ClientResponse r = net::fetch(req);
  // The presigned URL accepts a Range header; bytes=2-5 is inclusive, giving 206 and four bytes.
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "2345");

  // The gate checks the signature: a changed URL is refused.
  std::string tampered = req.url;
  // 17 is the length of "X-Amz-Expires=900". Changing any signed query value must give 403.
  tampered.replace(tampered.find("X-Amz-Expires=900"), 17, "X-Amz-Expires=901");
  req.url = tampered;
  EXPECT_EQ(net::fetch(req).status, 403);

  // Overrides are part of the signed query. (s3rver itself then refuses response
  // overrides on what it sees as an anonymous GET, so only the gate's verdict counts.)
  req.url = s3.presign("p/doc.pdf", 900, "inline", "application/pdf");
  EXPECT_NE(net::fetch(req).status, 403);
  // 35 is the length of "response-content-disposition=inline", and "attach" is as long as
  // "inline". The altered override fails the signature check.
  req.url.replace(req.url.find("response-content-disposition=inline"), 35,
                  "response-content-disposition=attach");
  r = net::fetch(req);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("SignatureDoesNotMatch"), std::string::npos);
}

TEST_F(Bucket, WrongSecretGivesHintsWithoutTheSecret) {
  Json bad = record(*peer_);
  bad["secret_key"] = "Wrong-Secret-7f3a";
  S3 s3(bad);
  // A HEAD answer has no body, so the permission hint with the fallback text.
  S3Error head = error_of([&] { s3.test(); });
  EXPECT_EQ(head.status, 403);
  EXPECT_EQ(head.msg,
            "权限不足（403）：当前密钥不能操作这个 Bucket。请确认子账号已获得该 Bucket "
            "的列出、读取与写入权限。"
            "原始信息：对象存储请求失败 (403 HEAD)");
  // The PUT answer has an XML body, so the S3 code is SignatureDoesNotMatch and the message starts
  // with the key-mismatch hint.
  S3Error put = error_of([&] { s3.put_bytes("k", "x"); });
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.code, "SignatureDoesNotMatch");
  EXPECT_EQ(
      put.msg.rfind(
          "密钥或签名不匹配：请核对 AccessKey / SecretKey、Endpoint 与 Region。原始信息：", 0),
      0u);
  // Neither message may contain the secret.
  for (const S3Error& e : {head, put})
    EXPECT_EQ(e.msg.find("Wrong-Secret-7f3a"), std::string::npos);

  Json other = record(*peer_);
  other["bucket"] = "no-such-bucket";
  // A missing bucket gives a 404 on HEAD with only the plain message and no hint.
  S3Error nb = error_of([&] { S3(other).test(); });
  EXPECT_EQ(nb.status, 404);
  EXPECT_EQ(nb.msg, "对象存储请求失败 (404 HEAD)");
}

// The gate is what makes s3rver a strict store; if it let any of these through, every
// signing test above would prove nothing.
TEST_F(Bucket, GateRefusesWhatAStrictStoreRefuses) {
  S3 good(record(*peer_));
  good.put_bytes("g/obj", "stored");
  const std::int64_t hour_ago = mw::now() - 3600;
  // The third constructor argument supplies the clock. This one runs an hour behind, so every
  // signature it makes is stale.
  auto stale = [&] { return S3(record(*peer_), nullptr, [hour_ago] { return hour_ago; }); };
  // A sender that changes the request after it was signed.
  auto altered = [&](std::function<void(net::ClientRequest&)> change) {
    // The request is copied, and body_ref is turned into an owned body, so change can edit bytes
    // whose hash is already in the signed headers.
    return S3(record(*peer_), [change](const net::ClientRequest& r) {
      net::ClientRequest copy = r;
      if (copy.body_ref) copy.body = *copy.body_ref, copy.body_ref = nullptr;
      change(copy);
      return net::fetch(copy);
    });
  };
  // Status and S3 code of a raw request.
  auto answer = [](net::ClientRequest req) {
    net::ClientResponse r = net::fetch(req);
    // Extracts the text between <Code> and </Code> of an XML error body, or nothing when either
    // tag is missing.
    size_t a = r.body.find("<Code>"), b = r.body.find("</Code>");
    std::string code =
        a == std::string::npos || b == std::string::npos ? "" : r.body.substr(a + 6, b - a - 6);
    return std::to_string(r.status) + " " + code;
  };
  auto code_of = [](auto&& f) {
    S3Error e = error_of(f);
    return std::to_string(e.status) + " " + e.code;
  };

  struct Case {
    const char* what;
    std::string got, want;
  };
  net::ClientRequest unsigned_put;
  {
    // Signed as a header request with UNSIGNED-PAYLOAD as its payload hash, which the gate
    // refuses.
    S3::Url u = good._url("g/obj", {});
    S3::Signed s = good._sign("PUT", u.path, u.query, "UNSIGNED-PAYLOAD");
    unsigned_put.method = "PUT";
    unsigned_put.url = u.url;
    unsigned_put.body = "x";
    unsigned_put.headers = {{"Authorization", s.authorization},
                            {"x-amz-date", s.date},
                            {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}};
  }
  net::ClientRequest anonymous;
  // No Authorization and no query signature, at the path-style address of the test bucket.
  anonymous.url = peer_->endpoint() + "/testbucket/g/obj";
  net::ClientRequest expired;
  // Presigned for 60 seconds by the stale clock, so it expired about an hour ago.
  expired.url = stale().presign("g/obj", 60);
  net::ClientRequest wrong_key;
  {
    Json c = record(*peer_);
    c["access_key"] = "SOMEONE-ELSE";
    // Signed with the real secret but an access key the gate does not know.
    wrong_key.url = S3(c).presign("g/obj");
  }
  const Case cases[] = {
      {"clock an hour behind", code_of([&] { stale().get_bytes("g/obj"); }),
       "403 RequestTimeTooSkewed"},
      {"expired presigned URL", answer(expired), "403 AccessDenied"},
      {"body changed after hashing", code_of([&] {
         altered([](net::ClientRequest& r) { r.body[0] = 'X'; }).put_bytes("g/obj", "hello");
       }),
       "400 XAmzContentSHA256Mismatch"},
      {"key changed after signing",
       code_of([&] { altered([](net::ClientRequest& r) { r.url += "x"; }).get_bytes("g/obj"); }),
       "403 SignatureDoesNotMatch"},
      {"Content-MD5 of other bytes", code_of([&] {
         S3::Payload p;
         p.bytes = "hello";
         // The Content-MD5 does not match the bytes "hello", so the store answers BadDigest.
         good._send("PUT", std::string("g/md5"), {}, p,
                    {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}});
       }),
       "400 BadDigest"},
      {"header-signed without the payload hash", answer(unsigned_put), "400 InvalidArgument"},
      {"unknown access key", answer(wrong_key), "403 InvalidAccessKeyId"},
      {"no signature at all", answer(anonymous), "403 AccessDenied"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // After every refused attempt the stored object still holds its first content.
  EXPECT_EQ(good.get_bytes("g/obj"), "stored");
}

TEST(BucketStyles, PrefixPortRegionAndVirtualHost) {
  {
    S3Peer::Options o;
    o.prefix = "/pfx";
    o.region = "eu-central-1";
    S3Peer peer(o);
    Json c = record(peer);
    // The trailing slash on the endpoint and the spaces around the region are dropped: base() is
    // the prefix alone, and the presigned URL starts with endpoint + "/testbucket/".
    c["endpoint"] = peer.endpoint() + "/";
    c["region"] = " eu-central-1 ";
    S3 s3(c);
    EXPECT_EQ(s3.base(), "/pfx");
    s3.put_bytes("x/y.txt", "prefixed");
    EXPECT_EQ(s3.get_bytes("x/y.txt"), "prefixed");
    EXPECT_EQ(S3(c).presign("x/y.txt").find(peer.endpoint() + "/testbucket/x/y.txt?"), 0u);
    // An empty region signs as us-east-1, which the peer set to eu-central-1 refuses with 400 and
    // names the region in the message.
    c["region"] = "";
    S3Error e = error_of([&] { S3(c).get_bytes("x/y.txt"); });  // signs as us-east-1
    EXPECT_EQ(e.status, 400);
    EXPECT_NE(e.msg.find("us-east-1"), std::string::npos) << e.msg;
  }
  {
    S3Peer::Options o;
    o.vhost_domain = "s3.localhost";
    S3Peer peer(o);
    S3 s3(record(peer, "virtual"));
    // Virtual style puts the bucket in front of the host and keeps the port.
    EXPECT_EQ(s3.netloc(), "testbucket.s3.localhost:" + std::to_string(peer.port()));
    EXPECT_TRUE(s3.test());
    s3.put_bytes("v/中.txt", "virtual");
    EXPECT_EQ(s3.get_bytes("v/中.txt"), "virtual");
    TempDir d;
    s3.download("v/中.txt", (d / "v.txt").string());
    EXPECT_EQ(test::read_file(d / "v.txt"), "virtual");
  }
}

// An endpoint written with its scheme's port ("http://host:80") must sign the host that
// libcurl really sends. libcurl reaches the gate here as its HTTP proxy, so the request
// keeps the endpoint's own host name and port 80, and the gate checks the signature
// against the Host header that arrived.
TEST(BucketDefaultPort, SignedHostIsTheHostOnTheWire) {
  S3Peer peer;
  // With http_proxy pointing at the peer and both no_proxy variables cleared, libcurl sends every
  // request for s3.example.test through the peer.
  test::ScopedEnv proxy("http_proxy", ("http://127.0.0.1:" + std::to_string(peer.port())).c_str());
  test::ScopedEnv no_proxy("no_proxy", nullptr);
  test::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  Json c = record(peer);
  c["endpoint"] = "http://s3.example.test:80";
  S3 s3(c);
  // The default port ":80" is dropped, so the signed host matches the Host header libcurl sends.
  EXPECT_EQ(s3.netloc(), "s3.example.test");
  EXPECT_TRUE(s3.test());
  ASSERT_TRUE(s3.put_bytes("dp/a.txt", "default port"));
  EXPECT_EQ(s3.get_bytes("dp/a.txt"), "default port");
  // 12 is the length of "default port".
  EXPECT_EQ(S3::header(s3.head("dp/a.txt"), "Content-Length"), "12");
  TempDir d;
  EXPECT_EQ(s3.download("dp/a.txt", (d / "a.txt").string()), (d / "a.txt").string());
  EXPECT_EQ(test::read_file(d / "a.txt"), "default port");
  EXPECT_TRUE(s3.del("dp/a.txt"));
}

// A download cut off in the middle of its answer leaves no partial file and the file
// already at the destination as it was.
TEST(BucketDownload, AnswerCutOffLeavesTheDestinationAlone) {
  S3Peer peer;
  test::FaultProxy proxy(peer.port());
  Json c = record(peer);
  c["endpoint"] = proxy.endpoint();
  S3 s3(c);
  const std::string object(3 * 1048576 + 5, 'n');
  s3.put_bytes("cut/obj", object);
  TempDir d;
  const fs::path dst = d / "out.bin";
  // The proxy cuts the GET answer after keep bytes: none, one, 1 MiB, and all but the last byte.
  for (std::uint64_t keep : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1048576},
                             std::uint64_t{object.size() - 1}}) {
    SCOPED_TRACE(keep);
    test::write_file(dst, "old content");
    proxy.control("rule",
                  {{"match", "cut/obj"}, {"method", "GET"}, {"truncate", keep}, {"times", 1}});
    EXPECT_ANY_THROW(s3.download("cut/obj", dst.string()));
    EXPECT_TRUE(test::read_file(dst) == "old content") << fs::file_size(dst) << " bytes";
    EXPECT_EQ(test::partials(d.path()), std::vector<std::string>{});
  }
  // The rules are used up: the same download now completes.
  s3.download("cut/obj", dst.string());
  EXPECT_TRUE(test::read_file(dst) == object) << fs::file_size(dst) << " bytes";
}

// A socket that accepts connections (the kernel completes them) but never answers.
class SilentServer {
 public:
  SilentServer() {
    // sin_port is zeroed by a{}, so bind takes a free port, which getsockname reads back. The
    // backlog of 8 lets the kernel complete connects that are never accepted, so a client waits
    // until its read timeout. The return values are not checked.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(BucketTransport, RefusedConnectionAndReadTimeout) {
  Json c = {{"endpoint", "http://127.0.0.1:" + std::to_string(test::free_port())},
            {"bucket", "b"},
            {"access_key", "AK"},
            {"secret_key", "Hidden-Secret-91"},
            {"timeout", 1}};
  // Nothing listens on the port: status 0 and the connection prefix.
  S3Error refused = error_of([&] { S3(c).put_bytes("k", "x"); });
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.msg.rfind("无法连接对象存储：", 0), 0u) << refused.msg;
  TempDir d;
  // Download failures carry their own prefix and leave no partial file.
  S3Error dl = error_of([&] { S3(c).download("k", (d / "f").string()); });
  EXPECT_EQ(dl.msg.rfind("云端下载失败：", 0), 0u) << dl.msg;
  EXPECT_EQ(test::partials(d.path()), std::vector<std::string>{});

  SilentServer silent;
  c["endpoint"] = "http://127.0.0.1:" + std::to_string(silent.port());
  // With the timeout at 1 second, the silent server makes del fail with status 0 and the
  // request-failed prefix.
  S3Error slow = error_of([&] { S3(c).del("k"); });
  EXPECT_EQ(slow.status, 0);
  EXPECT_EQ(slow.msg.rfind("对象存储请求失败：", 0), 0u) << slow.msg;
  // None of the three messages may contain the secret.
  for (const S3Error& e : {refused, dl, slow})
    EXPECT_EQ(e.msg.find("Hidden-Secret-91"), std::string::npos);
}

}  // namespace
}  // namespace mw
