// Construction, request addressing and SigV4 of the S3 client, checked against the
// published AWS examples with a fixed clock. No network.
#include <gtest/gtest.h>

#include "s3/s3.h"
#include "util/crypto.h"

namespace mw {
namespace {

constexpr std::int64_t kExampleTime = 1369353600;  // 20130524T000000Z
const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Json example_conf() {
  return Json{{"endpoint", "https://s3.amazonaws.com"},
              {"bucket", "examplebucket"},
              {"region", "us-east-1"},
              {"access_key", "AKIAIOSFODNN7EXAMPLE"},
              {"secret_key", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
              {"style", "virtual"}};
}

S3 example() {
  return S3(example_conf(), nullptr, [] { return kExampleTime; });
}

Json conf(const std::string& endpoint, const std::string& style = "path") {
  return Json{{"endpoint", endpoint},
              {"bucket", "bkt"},
              {"access_key", "AK"},
              {"secret_key", "SK"},
              {"style", style}};
}

std::string signature_of(const std::string& authorization) {
  return authorization.substr(authorization.rfind("Signature=") + 10);
}

TEST(S3Sign, PublishedHeaderExamples) {
  S3 s3 = example();
  EXPECT_EQ(s3.netloc(), "examplebucket.s3.amazonaws.com");
  EXPECT_EQ(s3._path(std::nullopt), "/");

  std::string q = S3::_query({{"lifecycle", ""}});
  EXPECT_EQ(q, "lifecycle=");
  S3::Signed s = s3._sign("GET", "/", q, kEmptyHash, kExampleTime);
  EXPECT_EQ(s.date, "20130524T000000Z");
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

  q = S3::_query({{"prefix", "J"}, {"max-keys", "2"}});
  EXPECT_EQ(q, "max-keys=2&prefix=J");
  EXPECT_EQ(signature_of(s3._sign("GET", "/", q, kEmptyHash, kExampleTime).authorization),
            "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
  // The injected clock is the default time.
  EXPECT_EQ(s3._sign("GET", "/", q, kEmptyHash).authorization,
            s3._sign("GET", "/", q, kEmptyHash, kExampleTime).authorization);
}

TEST(S3Sign, PublishedPresignExample) {
  EXPECT_EQ(example().presign("test.txt", 86400),
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3Sign, PresignClampsExpiryAndPutsOverridesAfterAmzPairs) {
  S3 s3 = example();
  EXPECT_NE(s3.presign("k", 10).find("&X-Amz-Expires=60&"), std::string::npos);
  EXPECT_NE(s3.presign("k", 10 * 86400).find("&X-Amz-Expires=604800&"), std::string::npos);
  EXPECT_NE(s3.presign("k", -5).find("&X-Amz-Expires=60&"), std::string::npos);

  std::string url = s3.presign("dir/a b.pdf", 1800, "inline", "application/pdf");
  size_t signed_headers = url.find("X-Amz-SignedHeaders=host&");
  size_t disposition = url.find("response-content-disposition=inline&");
  size_t type = url.find("response-content-type=application%2Fpdf&");
  size_t signature = url.find("&X-Amz-Signature=");
  ASSERT_NE(signed_headers, std::string::npos) << url;
  ASSERT_NE(disposition, std::string::npos) << url;
  ASSERT_NE(type, std::string::npos) << url;
  EXPECT_LT(signed_headers, disposition);
  EXPECT_LT(disposition, type);
  EXPECT_LT(type, signature);
  EXPECT_EQ(url.size() - signature, std::string("&X-Amz-Signature=").size() + 64);
  EXPECT_EQ(url.rfind("https://examplebucket.s3.amazonaws.com/dir/a%20b.pdf?", 0), 0u);
  // Overrides are signed: changing one changes the signature.
  EXPECT_NE(url.substr(signature),
            s3.presign("dir/a b.pdf", 1800, "attachment", "application/pdf").substr(signature));
}

TEST(S3Sign, EncodingOfValuesKeysAndQueries) {
  EXPECT_EQ(S3::_q("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(S3::_q("a/b c+d=&"), "a%2Fb%20c%2Bd%3D%26");
  EXPECT_EQ(S3::_q("中"), "%E4%B8%AD");
  EXPECT_EQ(S3::_key("a b/中.txt"), "a%20b/%E4%B8%AD.txt");
  EXPECT_EQ(S3::_key("/x//y/"), "/x//y/");
  EXPECT_EQ(S3::_query({}), "");
  EXPECT_EQ(S3::_query({{"uploadId", "x"}, {"partNumber", "3"}}), "partNumber=3&uploadId=x");
  EXPECT_EQ(S3::_query({{"uploads", ""}}), "uploads=");
  // Sorted on the texts before encoding; equal names fall back to the value.
  EXPECT_EQ(S3::_query({{"b", "2"}, {"a b", "z"}, {"b", "1"}, {"a", "y"}}), "a=y&a%20b=z&b=1&b=2");
}

TEST(S3Sign, PathsAndUrlsPerStyle) {
  S3 path_style(conf("http://host:9000/prefix//"));
  EXPECT_EQ(path_style.base(), "/prefix");
  EXPECT_EQ(path_style._path(std::nullopt), "/prefix/bkt");
  EXPECT_EQ(path_style._path("a b/中.txt"), "/prefix/bkt/a%20b/%E4%B8%AD.txt");
  S3::Url u = path_style._url("k", {{"uploadId", "x"}, {"partNumber", "3"}});
  EXPECT_EQ(u.url, "http://host:9000/prefix/bkt/k?partNumber=3&uploadId=x");
  EXPECT_EQ(u.path, "/prefix/bkt/k");
  EXPECT_EQ(u.query, "partNumber=3&uploadId=x");
  EXPECT_EQ(path_style._url(std::nullopt, {}).url, "http://host:9000/prefix/bkt");

  S3 virt(conf("http://host:9000", "virtual"));
  EXPECT_EQ(virt.netloc(), "bkt.host:9000");
  EXPECT_EQ(virt._path(std::nullopt), "/");
  EXPECT_EQ(virt._url("a/b", {}).url, "http://bkt.host:9000/a/b");
  S3 virt_prefix(conf("http://host/p/", "virtual"));
  EXPECT_EQ(virt_prefix._path(std::nullopt), "/p/");
  EXPECT_EQ(virt_prefix._path("k"), "/p/k");
}

TEST(S3Sign, ConstructionReadsTheEndpoint) {
  struct Case {
    std::string endpoint, style, scheme, host, netloc, base;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"s3.example.com", "path", "https", "s3.example.com", "s3.example.com", "", std::nullopt},
      {"  HTTP://S3.Example.COM:9000/Prefix/?x=1#f ", "path", "http", "s3.example.com",
       "s3.example.com:9000", "/Prefix", 9000},
      {"Https://h:8443", "virtual", "https", "h", "bkt.h:8443", "", 8443},
      {"http://h:0/", "path", "http", "h", "h", "", 0},
      {"http://h:/", "path", "http", "h", "h", "", std::nullopt},
      {"http://user:pw@h:81", "path", "http", "h", "h:81", "", 81},
      {"http://[::1]:9000", "path", "http", "::1", "[::1]:9000", "", 9000},
      {"http://h", "odd", "http", "h", "h", "", std::nullopt},
      // The scheme's own port is left out, as HTTP clients leave it out of Host.
      {"https://s3.example.com:443", "path", "https", "s3.example.com", "s3.example.com", "", 443},
      {"http://h:80/p", "virtual", "http", "h", "bkt.h", "/p", 80},
      {"s3.example.com:443", "path", "https", "s3.example.com", "s3.example.com", "", 443},
      {"http://h:443", "path", "http", "h", "h:443", "", 443},
      {"https://h:80", "virtual", "https", "h", "bkt.h:80", "", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    S3 s3(conf(c.endpoint, c.style));
    EXPECT_EQ(s3.scheme(), c.scheme);
    EXPECT_EQ(s3.host(), c.host);
    EXPECT_EQ(s3.netloc(), c.netloc);
    EXPECT_EQ(s3.base(), c.base);
    EXPECT_EQ(s3.port(), c.port);
    // The signed host is the netloc, and so is the authority of every URL.
    EXPECT_EQ(s3._sign("GET", "/", "", kEmptyHash, 0).headers.at("host"), c.netloc);
    const std::string origin = c.scheme + "://" + c.netloc + "/";
    EXPECT_EQ(s3._url("k", {}).url.rfind(origin, 0), 0u) << s3._url("k", {}).url;
    EXPECT_EQ(s3.presign("k").rfind(origin, 0), 0u) << s3.presign("k");
  }
}

TEST(S3Sign, ConstructionFailuresInOrder) {
  struct Case {
    Json conf;
    std::string msg;
  };
  const Case cases[] = {
      {Json::object(), "对象存储 Endpoint 为空"},
      {Json{{"endpoint", "   "}, {"bucket", ""}}, "对象存储 Endpoint 为空"},
      {Json{{"endpoint", "ftp://h"}, {"bucket", ""}}, "Endpoint 格式无效"},
      {Json{{"endpoint", "http://"}}, "Endpoint 格式无效"},
      {Json{{"endpoint", "http:///path"}}, "Endpoint 格式无效"},
      {Json{{"endpoint", "http://h"}, {"bucket", "  "}, {"access_key", ""}}, "Bucket 为空"},
      {Json{{"endpoint", "http://h"}, {"bucket", "b"}, {"access_key", "a"}},
       "AccessKey / SecretKey 未填写"},
      {Json{{"endpoint", "http://h"}, {"bucket", "b"}, {"access_key", ""}, {"secret_key", "s"}},
       "AccessKey / SecretKey 未填写"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf.dump());
    try {
      S3 s3(c.conf);
      ADD_FAILURE() << "accepted";
    } catch (const S3Error& e) {
      EXPECT_EQ(e.status, 0);
      EXPECT_EQ(e.msg, c.msg);
      EXPECT_EQ(std::string(e.what()), c.msg);
      EXPECT_EQ(e.code, "");
    }
  }
}

TEST(S3Sign, PortMustBeAWholeNumberUpTo65535) {
  for (const char* endpoint : {"http://h:65536", "http://h:abc", "http://h:-1", "http://h:1.5",
                               "http://h:99999999999999999999", "http://[::1]x"}) {
    SCOPED_TRACE(endpoint);
    try {
      S3 s3(conf(endpoint));
      ADD_FAILURE() << "accepted";
    } catch (const S3Error& e) {
      EXPECT_EQ(e.status, 0);
      EXPECT_FALSE(e.msg.empty());
    }
  }
  EXPECT_EQ(S3(conf("http://h:65535")).netloc(), "h:65535");
}

TEST(S3Sign, RegionBucketKeysAndTimeout) {
  Json c = conf("http://h");
  c["region"] = "   ";
  c["bucket"] = "  bkt ";
  c["access_key"] = " AK ";
  c["timeout"] = 7;
  S3 s3(c);
  EXPECT_EQ(s3.region(), "us-east-1");
  EXPECT_EQ(s3.bucket(), "bkt");
  EXPECT_EQ(s3.timeout(), 7);
  std::string auth = s3._sign("GET", "/", "", kEmptyHash, kExampleTime).authorization;
  // Keys are used unchanged, blanks included.
  EXPECT_NE(auth.find("Credential= AK /20130524/us-east-1/s3/aws4_request,"), std::string::npos)
      << auth;
  EXPECT_EQ(S3(conf("http://h")).timeout(), 60);
  EXPECT_EQ(S3(conf("http://h")).style(), "path");
}

TEST(S3Sign, CallerHeadersJoinTheSignatureOnlyWhenSignable) {
  S3 s3 = example();
  S3::Signed s = s3._sign("PUT", "/k", "", kEmptyHash, kExampleTime,
                          {{"Content-Type", "  text/plain "},
                           {"X-Amz-Meta-Owner", "me"},
                           {"Cache-Control", "no-cache"},
                           {"X-Amz-Date", "20200101T000000Z"}});
  EXPECT_NE(
      s.authorization.find(
          "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-owner,"),
      std::string::npos)
      << s.authorization;
  EXPECT_EQ(s.headers.at("content-type"), "text/plain");
  EXPECT_EQ(s.headers.at("cache-control"), "no-cache");
  // A caller header may replace one of the three.
  EXPECT_EQ(s.headers.at("x-amz-date"), "20200101T000000Z");
}

TEST(S3Sign, EtagAndDeniedHints) {
  EXPECT_EQ(S3::_etag("  \"abc\" "), "abc");
  EXPECT_EQ(S3::_etag("abc"), "abc");
  EXPECT_EQ(S3::_etag("\"\""), "");

  const std::string key_hint =
      "密钥或签名不匹配：请核对 AccessKey / SecretKey、Endpoint 与 Region。原始信息：";
  const std::string perm_hint =
      "权限不足（403）：当前密钥不能操作这个 Bucket。请确认子账号已获得该 Bucket "
      "的列出、读取与写入权限。原始信息：";
  EXPECT_EQ(S3::_denied("bad", "SignatureDoesNotMatch"), key_hint + "bad");
  EXPECT_EQ(S3::_denied("The AWS AccessKey Id", ""), key_hint + "The AWS AccessKey Id");
  EXPECT_EQ(S3::_denied("x", "InvalidCredential"), key_hint + "x");
  EXPECT_EQ(S3::_denied("Access Denied", "AccessDenied"), perm_hint + "Access Denied");
}

}  // namespace
}  // namespace mw
