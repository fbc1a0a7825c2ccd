// The request sender and multipart upload through a scripted transport: the headers
// put on the wire, how error answers become messages, and the abort of a failed
// multipart upload. Answers that a real S3 peer will not give on demand (an HTML
// proxy page, a part without ETag) are scripted here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "s3/s3.h"
#include "support/tempdir.h"
#include "util/crypto.h"
#include "util/fspath.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace mw {
namespace {

const char* kSecret = "VerySecretKeyValue/xyz";

struct Script {
  std::vector<net::ClientRequest> seen;
  std::function<net::ClientResponse(const net::ClientRequest&)> answer;
  S3::Sender sender() {
    return [this](const net::ClientRequest& r) {
      // A borrowed body lives only as long as the call, and a file range is read when
      // it is sent: keep a copy of what would go on the wire.
      seen.push_back(r);
      if (r.body_ref) seen.back().body = *r.body_ref, seen.back().body_ref = nullptr;
      if (!r.body_file.empty()) {
        std::ifstream in(fs_path(r.body_file), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(r.body_offset));
        std::string& body = seen.back().body;
        body.resize(static_cast<std::size_t>(r.body_length.value_or(0)));
        in.read(body.data(), static_cast<std::streamsize>(body.size()));
        body.resize(static_cast<std::size_t>(in.gcount()));
      }
      return answer(r);
    };
  }
};

net::ClientResponse reply(int status, std::string body = "", net::Headers h = {}) {
  net::ClientResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(h);
  return r;
}

S3 client(Script& s) {
  return S3(Json{{"endpoint", "http://127.0.0.1:9"},
                 {"bucket", "bkt"},
                 {"access_key", "AK"},
                 {"secret_key", kSecret}},
            s.sender());
}

std::string hdr(const net::ClientRequest& r, const std::string& name) {
  return S3::header(r.headers, name);
}

int count(const net::ClientRequest& r, const std::string& name) {
  int n = 0;
  for (const auto& [k, v] : r.headers) n += ascii_lower(k) == ascii_lower(name);
  return n;
}

TEST(S3Send, RequestHeadersOnTheWire) {
  Script s;
  s.answer = [](const net::ClientRequest&) { return reply(200); };
  S3 s3 = client(s);
  s3.put_bytes("a b/中.txt", "hello", "text/plain");
  ASSERT_EQ(s.seen.size(), 1u);
  const net::ClientRequest& put = s.seen[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.url, "http://127.0.0.1:9/bkt/a%20b/%E4%B8%AD.txt");
  EXPECT_EQ(put.body, "hello");
  EXPECT_EQ(hdr(put, "x-amz-content-sha256"), sha256_hex("hello"));
  EXPECT_EQ(hdr(put, "Content-Length"), "5");
  EXPECT_EQ(hdr(put, "Content-Type"), "text/plain");
  EXPECT_EQ(count(put, "content-type"), 1);  // the caller's and the signed copy are one header
  EXPECT_NE(hdr(put, "Authorization")
                .find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
  // The host that was signed, sent as it was signed.
  EXPECT_EQ(hdr(put, "Host"), "127.0.0.1:9");
  EXPECT_EQ(count(put, "Host"), 1);
  EXPECT_EQ(hdr(put, "User-Agent"), "");
  EXPECT_EQ(put.read_timeout, 60);

  s3.get_bytes("k");
  const net::ClientRequest& get = s.seen[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_TRUE(get.body.empty());
  EXPECT_TRUE(get.body_file.empty());
  EXPECT_EQ(hdr(get, "x-amz-content-sha256"), sha256_hex(""));
  EXPECT_EQ(get.read_timeout, 120);

  s3.test();
  EXPECT_TRUE(s.seen[2].head);
  EXPECT_EQ(s.seen[2].url, "http://127.0.0.1:9/bkt");
  EXPECT_EQ(s.seen[2].connect_timeout, 20);

  for (const auto& r : s.seen) {
    EXPECT_EQ(r.url.find(kSecret), std::string::npos);
    for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find(kSecret), std::string::npos) << k;
  }
}

TEST(S3Send, ErrorAnswersBecomeMessages) {
  const std::string key_hint =
      "密钥或签名不匹配：请核对 AccessKey / SecretKey、Endpoint 与 Region。原始信息：";
  const std::string perm_hint =
      "权限不足（403）：当前密钥不能操作这个 Bucket。请确认子账号已获得该 Bucket "
      "的列出、读取与写入权限。原始信息：";
  std::string html = "<!doctype html><html><body>" + std::string(400, 'x') + "</body></html>";
  std::string entity =
      "<?xml version=\"1.0\"?><!ENTITY x \"y\"><Error><Message>m</Message></Error>";
  struct Case {
    std::string method;
    int status;
    std::string body;
    std::string msg, code;
  };
  const Case cases[] = {
      {"GET", 404,
       "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The key does not "
       "exist.</Message></Error>",
       "The key does not exist.", "NoSuchKey"},
      {"GET", 500,
       "<s3:Error xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\"><s3:Code>X</s3:Code>"
       "<s3:Message>namespaced</s3:Message></s3:Error>",
       "namespaced", "X"},
      {"GET", 500,
       "<Error><Code>A</Code><Message>first</Message><Detail><Code>B</Code><Message/></Detail></"
       "Error>",
       "对象存储请求失败 (500 GET)", "B"},
      {"HEAD", 404, "", "对象存储请求失败 (404 HEAD)", ""},
      {"GET", 403, "<Error><Code>SignatureDoesNotMatch</Code><Message>sig</Message></Error>",
       key_hint + "sig", "SignatureDoesNotMatch"},
      {"GET", 403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>",
       perm_hint + "Access Denied", "AccessDenied"},
      {"HEAD", 403, "", perm_hint + "对象存储请求失败 (403 HEAD)", ""},
      {"GET", 502, html, html.substr(0, 300), ""},
      {"GET", 500, entity, entity, ""},
      {"GET", 500, "oops \xff\xfe end", "oops \xEF\xBF\xBD\xEF\xBF\xBD end", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Script s;
    s.answer = [&](const net::ClientRequest&) { return reply(c.status, c.body); };
    try {
      client(s)._send(c.method, std::string("k"));
      ADD_FAILURE() << "no error";
    } catch (const S3Error& e) {
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(e.msg, c.msg);
      EXPECT_EQ(std::string(e.what()), c.msg);
      EXPECT_EQ(e.code, c.code);
    }
    ASSERT_EQ(s.seen.size(), 1u);
    EXPECT_EQ(s.seen[0].max_error_body, S3::kErrorBodyLimit);
  }
}

TEST(S3Send, TransportFailures) {
  using K = net::TransportError::Kind;
  struct Case {
    K kind;
    std::string msg;
  };
  const Case cases[] = {{K::Connect, "无法连接对象存储：refused"},
                        {K::Tls, "无法连接对象存储：refused"},
                        {K::Timeout, "对象存储请求失败：refused"},
                        {K::Other, "对象存储请求失败：refused"}};
  for (const Case& c : cases) {
    Script s;
    s.answer = [&](const net::ClientRequest&) -> net::ClientResponse {
      throw net::TransportError(c.kind, "refused");
    };
    try {
      client(s).del("k");
      ADD_FAILURE();
    } catch (const S3Error& e) {
      EXPECT_EQ(e.status, 0);
      EXPECT_EQ(e.msg, c.msg);
    }
  }
}

TEST(S3Send, GetBytesLimit) {
  Script s;
  s.answer = [](const net::ClientRequest& r) {
    net::ClientResponse out = reply(200, std::string(10, 'a'));
    if (out.body.size() > r.max_body) out.body.resize(r.max_body), out.truncated = true;
    return out;
  };
  S3 s3 = client(s);
  EXPECT_EQ(s3.get_bytes("k", 10), std::string(10, 'a'));
  try {
    s3.get_bytes("k", 9);
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.msg, "对象过大");
  }
  // Never more than one byte past the limit is asked for.
  EXPECT_EQ(s.seen.back().max_body, 10u);
}

// A scripted multipart peer: hands out an upload id and records the calls.
class Multipart : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = (dir_.path() / "big.bin").string();
    std::ofstream(file_).close();
    fs::resize_file(file_, S3::kSingleLimit + 1);
    // Each part starts with its number, so a part read from the wrong place shows.
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    for (std::uint64_t n = 1; n <= 5; ++n) {
      f.seekp(static_cast<std::streamoff>((n - 1) * S3::kPartSize));
      f.put(static_cast<char>(n));
    }
  }
  std::string query_of(const net::ClientRequest& r) {
    size_t q = r.url.find('?');
    return q == std::string::npos ? "" : r.url.substr(q + 1);
  }
  test::TempDir dir_;
  std::string file_;
  Script s_;
};

TEST_F(Multipart, PartWithoutEtagAbortsWithTheUploadId) {
  s_.answer = [&](const net::ClientRequest& r) {
    if (r.method == "POST")
      return reply(200,
                   "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></"
                   "InitiateMultipartUploadResult>");
    if (r.method == "PUT") return reply(200, "", {{"Content-Length", "0"}});
    return reply(204);
  };
  try {
    client(s_).put_file("big", file_);
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.msg, "分片上传缺少 ETag");
  }
  ASSERT_EQ(s_.seen.size(), 3u);
  EXPECT_EQ(query_of(s_.seen[0]), "uploads=");
  EXPECT_EQ(hdr(s_.seen[0], "Content-Type"), "application/octet-stream");
  EXPECT_EQ(s_.seen[0].read_timeout, 120);
  EXPECT_EQ(query_of(s_.seen[1]), "partNumber=1&uploadId=up-1");
  EXPECT_EQ(s_.seen[1].body.size(), S3::kPartSize);
  EXPECT_EQ(s_.seen[2].method, "DELETE");
  EXPECT_EQ(query_of(s_.seen[2]), "uploadId=up-1");
  EXPECT_EQ(s_.seen[2].read_timeout, 60);
}

TEST_F(Multipart, FailedCompletionAbortsAndRaisesTheFirstFailure) {
  std::vector<std::string> tags = {"abc", "def", "ghi", "jkl", "mno"};
  int part = 0;
  s_.answer = [&](const net::ClientRequest& r) {
    std::string q = query_of(r);
    if (q == "uploads=")
      return reply(
          200,
          "<?xml version=\"1.0\"?><R xmlns=\"x\"><Bucket>b</Bucket><UploadId>u2</UploadId></R>");
    if (r.method == "PUT") return reply(200, "", {{"etag", " \"" + tags[part++] + "\""}});
    if (r.method == "POST")
      return reply(500, "<Error><Code>InternalError</Code><Message>boom</Message></Error>");
    return reply(405, "<Error><Code>MethodNotAllowed</Code><Message>no abort</Message></Error>");
  };
  try {
    client(s_).put_file("big", file_, "video/mp4");
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status, 500);
    EXPECT_EQ(e.msg, "boom");
    EXPECT_EQ(e.code, "InternalError");
  }
  ASSERT_EQ(s_.seen.size(), 8u);  // start, five parts, completion, abort
  std::vector<std::uint64_t> lengths;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(query_of(s_.seen[i]), "partNumber=" + std::to_string(i) + "&uploadId=u2");
    EXPECT_EQ(hdr(s_.seen[i], "Content-Type"), "video/mp4");
    const std::string& body = s_.seen[i].body;
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body[0], static_cast<char>(i));
    // What is sent is exactly what was hashed and signed.
    EXPECT_EQ(hdr(s_.seen[i], "x-amz-content-sha256"), sha256_hex(body));
    lengths.push_back(body.size());
  }
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{S3::kPartSize, S3::kPartSize, S3::kPartSize,
                                                 S3::kPartSize, 1}));
  const net::ClientRequest& done = s_.seen[6];
  EXPECT_EQ(query_of(done), "uploadId=u2");
  EXPECT_EQ(hdr(done, "Content-Type"), "application/xml");
  EXPECT_EQ(done.read_timeout, 300);
  EXPECT_EQ(done.body,
            "<CompleteMultipartUpload>"
            "<Part><PartNumber>1</PartNumber><ETag>&quot;abc&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&quot;def&quot;</ETag></Part>"
            "<Part><PartNumber>3</PartNumber><ETag>&quot;ghi&quot;</ETag></Part>"
            "<Part><PartNumber>4</PartNumber><ETag>&quot;jkl&quot;</ETag></Part>"
            "<Part><PartNumber>5</PartNumber><ETag>&quot;mno&quot;</ETag></Part>"
            "</CompleteMultipartUpload>");
  EXPECT_EQ(s_.seen[7].method, "DELETE");
  EXPECT_EQ(query_of(s_.seen[7]), "uploadId=u2");
}

// A completion's 2xx status says nothing yet: the store may report its failure in the
// body, after the status line went out.
TEST_F(Multipart, CompletionCountsOnlyWithItsResultDocument) {
  const std::string result =
      "<CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Bucket>bkt</Bucket><Key>big</Key><ETag>\"x-5\"</ETag></CompleteMultipartUploadResult>";
  const std::string internal =
      "<Error><Code>InternalError</Code><Message>We encountered an internal error. Please try "
      "again.</Message></Error>";
  const std::string no_result = "分片上传合并失败：对象存储未返回合并结果";
  struct Case {
    std::string body;
    bool ok;
    std::string msg, code;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + result, true, "", ""},
      // Stores send blanks while they assemble the object, before the document.
      {"   \n  \n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + result, true, "", ""},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n" + internal, false,
       "We encountered an internal error. Please try again.", "InternalError"},
      {"          " + internal, false, "We encountered an internal error. Please try again.",
       "InternalError"},
      {"<Error><Code>SlowDown</Code></Error>", false, "分片上传合并失败（SlowDown）", "SlowDown"},
      {"<Error/>", false, "分片上传合并失败", ""},
      {"", false, no_result, ""},
      {"OK", false, no_result, ""},
      {"<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>",
       false, no_result, ""},
      {"<!DOCTYPE x><CompleteMultipartUploadResult/>", false, no_result, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    s_.seen.clear();
    s_.answer = [&](const net::ClientRequest& r) {
      std::string q = query_of(r);
      if (q == "uploads=") return reply(200, "<R><UploadId>u3</UploadId></R>");
      if (r.method == "PUT") return reply(200, "", {{"ETag", "\"t\""}});
      if (r.method == "POST") return reply(200, c.body);
      return reply(204);
    };
    try {
      EXPECT_TRUE(client(s_).put_file("big", file_));
      EXPECT_TRUE(c.ok) << "accepted as complete";
    } catch (const S3Error& e) {
      EXPECT_FALSE(c.ok) << e.msg;
      EXPECT_EQ(e.status, 0);
      EXPECT_EQ(e.msg, c.msg);
      EXPECT_EQ(e.code, c.code);
    }
    // start, five parts, completion; a failed completion is aborted like any other.
    ASSERT_EQ(s_.seen.size(), c.ok ? 7u : 8u);
    if (!c.ok) {
      EXPECT_EQ(s_.seen[7].method, "DELETE");
      EXPECT_EQ(query_of(s_.seen[7]), "uploadId=u3");
    }
  }
}

TEST_F(Multipart, StartWithoutUploadIdIsNotAborted) {
  for (std::string body :
       {"<R><Bucket>b</Bucket></R>", "not xml", "<!DOCTYPE x><R><UploadId>u</UploadId></R>"}) {
    SCOPED_TRACE(body);
    s_.seen.clear();
    s_.answer = [&](const net::ClientRequest&) { return reply(200, body); };
    try {
      client(s_).put_file("big", file_);
      ADD_FAILURE();
    } catch (const S3Error& e) {
      EXPECT_EQ(e.status, 0);
      EXPECT_EQ(e.msg, "无法创建分片上传任务");
    }
    EXPECT_EQ(s_.seen.size(), 1u);
  }
}

// The next part is hashed while one is sent; a file that changes size meanwhile must not
// become an object that is short of it or has a part cut off.
TEST_F(Multipart, FileThatChangesSizeDuringTheUploadIsRefused) {
  struct Case {
    const char* name;
    std::uint64_t new_size;
    std::size_t parts_sent;
  };
  const Case cases[] = {
      // Part 3 is hashed after part 1's answer, so it finds the file ending early.
      {"shrinks", 2 * S3::kPartSize, 2},
      // Every part reads whole; the size no longer matches before the completion.
      {"grows", S3::kSingleLimit + 100, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    s_.seen.clear();
    int parts = 0;
    s_.answer = [&](const net::ClientRequest& r) {
      if (r.method == "POST" && query_of(r) == "uploads=")
        return reply(200, "<R><UploadId>u3</UploadId></R>");
      if (r.method == "PUT") {
        if (++parts == 1) fs::resize_file(file_, c.new_size);
        return reply(200, "", {{"ETag", "\"e\""}});
      }
      return reply(r.method == "DELETE" ? 204 : 200,
                   "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>");
    };
    try {
      client(s_).put_file("big", file_);
      ADD_FAILURE() << "the upload went through";
    } catch (const S3Error& e) {
      EXPECT_EQ(e.msg, "文件在上传期间被修改");
    }
    ASSERT_EQ(s_.seen.size(), c.parts_sent + 2);  // start, parts, abort; no completion
    EXPECT_EQ(s_.seen.back().method, "DELETE");
    EXPECT_EQ(query_of(s_.seen.back()), "uploadId=u3");
  }
}

}  // namespace
}  // namespace mw
