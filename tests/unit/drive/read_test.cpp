// Reading the drive: authentication and the token segment, path refusals,
// PROPFIND, the folder page, GET with ranges from disk and from the bucket,
// HEAD, LOCK, and the request log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "drive_fixture.h"
#include "support/agent_proc.h"
#include "util/files.h"
#include "util/home.h"
#include "util/text.h"

namespace mw::test {
namespace {

// Read adds index_view, which turns the cloud view off, writes two files under <tmp>/files,
// indexes the root, both files and the subfolder with the sizes on disk, makes that folder the
// only root and starts the server.
class Read : public DriveTest {
 protected:
  // An index view over <tmp>/files with its files indexed.
  std::string index_view() {
    set("drive_cloud", false);
    std::string root = (dir / "files").string();
    write_file(dir / "files" / "a.txt", "0123456789");
    write_file(dir / "files" / "sub" / "报告 1.txt", "hello");
    std::vector<Json> items;
    items.push_back(Json{{"path", root}, {"is_dir", true}});
    items.push_back(Json{{"path", root + "/a.txt"}, {"size", 10}, {"mtime", 100}});
    items.push_back(Json{{"path", root + "/sub"}, {"is_dir", true}});
    items.push_back(Json{{"path", root + "/sub/报告 1.txt"}, {"size", 5}, {"mtime", 100}});
    // The index sizes match disk here; a later test grows a.txt to show listings take the size
    // from disk.
    db->put(items);
    set("roots", Json::array({root}));
    start();
    return root;
  }
};

TEST_F(Read, CredentialsOrTheTokenSegmentAreNeededBeforeAnyOtherAnswer) {
  prov("p1", "Cloud");
  start();
  std::string tok = token();
  // method and target of one request, whether to send the fixture's credentials, and the status it
  // must get.
  struct Case {
    std::string method, target;
    bool auth;
    int status;
  } cases[] = {
      {"PROPFIND", "/dav/", false, 401},
      {"GET", "/dav/no-such-folder/x", false, 401},       // 401 before 404
      {"DELETE", "/dav/Cloud-testbucket/x", false, 401},  // 401 before 405
      {"PROPFIND", "/dav/" + tok + "/", false, 207},
      {"PROPFIND", "/dav/" + tok + "./", false, 207},
      {"PROPFIND", "/dav/" + tok + "../", false, 401},
      {"PROPFIND", "/dav/" + tok.substr(1) + "/", false, 401},
      {"PROPFIND", "/dav/", true, 207},
      {"DELETE", "/dav/Cloud-testbucket/x", true, 405},
      {"MOVE", "/dav/Cloud-testbucket/x", true, 405},
  };
  // Unauthenticated requests are refused before anything else: a missing path gives 401 rather
  // than 404, a refused method 401 rather than 405. The token segment opens the drive, also with
  // "./" after it, but not with "../" or a shortened token.
  for (const Case& k : cases) {
    Reply r = call(k.method, k.target, "", {}, k.auth);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    // Every refusal carries the realm body, a Basic challenge, and closes the connection.
    if (k.status == 401) {
      EXPECT_EQ(r.body, "Marrowick");
      EXPECT_EQ(r.h("WWW-Authenticate"), "Basic realm=\"Marrowick\"");
      EXPECT_EQ(r.h("Connection"), "close");
    }
  }
  // The right user with a wrong password is refused.
  pass += "x";
  // The fixture's password with one extra character no longer matches.
  EXPECT_EQ(call("PROPFIND", "/dav/").status, 401);
}

TEST_F(Read, OptionsAnswersWithoutCredentialsAndThenCloses) {
  start();
  // OPTIONS succeeds without credentials but then closes the connection; with credentials the
  // Connection header is absent.
  Reply r = call("OPTIONS", "/dav/", "", {}, false);
  EXPECT_EQ(r.status, 200);
  // The cloud view advertises the write methods; the index view below answers PUT with a shorter,
  // read-only list.
  EXPECT_EQ(r.h("Allow"), "OPTIONS, GET, HEAD, PROPFIND, PROPPATCH, PUT, MKCOL, LOCK, UNLOCK");
  EXPECT_EQ(r.h("DAV"), "1");
  EXPECT_EQ(r.h("MS-Author-Via"), "DAV");
  EXPECT_EQ(r.h("Connection"), "close");
  Reply ok = call("OPTIONS", "/dav/");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.h("Connection"), "");
}

TEST_F(Read, BadPathsAreNotFound) {
  prov("p1", "Cloud");
  db->cd_add("p1", "a.txt", "a.txt", false, "k", 1, 1);
  start();
  // Encoded dot segments, doubled slashes, an encoded NUL or backslash, another prefix, the folder
  // name in another case and an overlong name all answer 404.
  for (const std::string& t : std::vector<std::string>{
           "/dav/Cloud-testbucket/%2e%2e/Cloud-testbucket/a.txt", "/dav/Cloud-testbucket//a.txt",
           "/dav/Cloud-testbucket/a.txt%00", "/dav/Cloud-testbucket/a%5c.txt",
           "/dav/Cloud-testbucket/%2e/a.txt", "/other/Cloud-testbucket/a.txt",
           "/dav/cloud-testbucket/a.txt", "/dav/Cloud-testbucket/" + std::string(5000, 'x')})
    EXPECT_EQ(call("PROPFIND", t).status, 404) << t;
  // The plain path answers 207, so the 404s above come from the path form, not from a missing
  // file.
  EXPECT_EQ(call("PROPFIND", "/dav/Cloud-testbucket/a.txt").status, 207);
  // Clients that do not squash dot segments themselves.
  std::string auth = "Authorization: Basic " + b64(user + ":" + pass) + "\r\n";
  for (std::string t :
       {"/dav/Cloud-testbucket/../Cloud-testbucket/a.txt", "/dav/./Cloud-testbucket/a.txt"}) {
    // The dot segments are sent unencoded on the request line.
    std::string out = raw_exchange(
        port, "GET " + t + " HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n", 3);
    EXPECT_NE(out.find("HTTP/1.1 404 "), std::string::npos) << t;
  }
}

TEST_F(Read, PropfindListsOneLevelAndDepthZeroOnlyTheResource) {
  prov("p1", "Cloud");
  prov("p2", "Cloud");
  prov("p3", "cloud");
  db->cd_add("p1", "docs", "docs", true, "", 0, 50);
  db->cd_add("p1", "docs/x <1>.txt", "x <1>.txt", false, "k1", 255, 256);
  db->cd_add("p1", "up.bin", "up.bin", false, "", 99, 77, true);
  start();
  // Three providers share a bucket name: names that are equal ignoring case get -2, -3 in order,
  // so "cloud" becomes cloud-testbucket-3.
  Reply root = call("PROPFIND", "/dav/", "", {{"Depth", "1"}});
  ASSERT_EQ(root.status, 207);
  EXPECT_EQ(root.h("Content-Type"), "application/xml; charset=\"utf-8\"");
  // Label-and-bucket names, suffixed in order when equal ignoring case.
  for (std::string n : {"Cloud-testbucket/", "Cloud-testbucket-2/", "cloud-testbucket-3/"})
    EXPECT_NE(root.body.find("<D:href>/dav/" + n + "</D:href>"), std::string::npos) << n;
  // Depth 0 lists only the root itself, not its folders.
  Reply zero = call("PROPFIND", "/dav/", "", {{"Depth", "0"}});
  EXPECT_EQ(zero.body.find("Cloud-testbucket"), std::string::npos);
  EXPECT_NE(zero.body.find("<D:href>/dav/</D:href>"), std::string::npos);

  Reply docs = call("PROPFIND", "/dav/Cloud-testbucket/docs/", "", {{"Depth", "infinity"}});
  ASSERT_EQ(docs.status, 207);
  // Size 255 and time 256 give the ETag "ff-100", both in hex, and a modification time of 00:04:16
  // after the epoch; the href percent-encodes the space and angle brackets while displayname
  // escapes them for XML.
  EXPECT_NE(docs.body.find("<D:href>/dav/Cloud-testbucket/docs/x%20%3C1%3E.txt</D:href>"
                           "<D:propstat><D:prop><D:displayname>x &lt;1&gt;.txt</D:displayname>"
                           "<D:resourcetype/><D:getcontentlength>255</D:getcontentlength>"
                           "<D:getlastmodified>Thu, 01 Jan 1970 00:04:16 GMT</D:getlastmodified>"
                           "<D:getetag>\"ff-100\"</D:getetag><D:getcontenttype>text/plain"),
            std::string::npos)
      << docs.body;
  // A pending upload is listed empty, cannot be read, and HEAD says so.
  Reply b = call("PROPFIND", "/dav/Cloud-testbucket/", "", {{"Depth", "1"}});
  // The pending upload is listed with length 0, time zero and ETag "0-0", whatever size and time
  // were recorded for it.
  EXPECT_NE(b.body.find("<D:getcontentlength>0</"
                        "D:getcontentlength><D:getlastmodified>Thu, 01 Jan "
                        "1970 00:00:00 "
                        "GMT</D:getlastmodified><D:getetag>\"0-0\"</D:getetag>"),
            std::string::npos);
  EXPECT_NE(b.body.find("<D:href>/dav/Cloud-testbucket/docs/</D:href>"), std::string::npos);
  EXPECT_EQ(call("GET", "/dav/Cloud-testbucket/up.bin").status, 404);
  Reply h = call("HEAD", "/dav/Cloud-testbucket/up.bin");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.h("Content-Length"), "0");
  EXPECT_EQ(h.h("ETag"), "\"0-0\"");
  EXPECT_EQ(call("PROPPATCH", "/dav/Cloud-testbucket/docs").status, 207);
  EXPECT_EQ(call("PROPPATCH", "/dav/Cloud-testbucket/none").status, 404);
}

// XML 1.0 cannot carry most control characters, not even as references: one name
// holding them must not make its whole folder unreadable. The href keeps the exact
// name, percent-encoded, so the file stays reachable.
TEST_F(Read, ControlCharactersInANameLeaveTheListingWellFormed) {
  prov("p1", "Cloud");
  // The literal is split so that each hex escape ends before the following letter; "\x01b" would
  // be read as one escape.
  const std::string odd = "a\x01" "b\x1f" ".txt";
  db->cd_add("p1", odd, odd, false, "k1", 3, 1);
  db->cd_add("p1", "tab\tname.txt", "tab\tname.txt", false, "k2", 3, 1);
  start();
  Reply list = call("PROPFIND", "/dav/Cloud-testbucket/", "", {{"Depth", "1"}});
  ASSERT_EQ(list.status, 207);
  // Neither control byte may reach the XML.
  EXPECT_EQ(list.body.find('\x01'), std::string::npos);
  EXPECT_EQ(list.body.find('\x1f'), std::string::npos);
  // The href keeps the exact bytes percent-encoded as %01 and %1F, while displayname replaces each
  // with U+FFFD.
  EXPECT_NE(list.body.find("<D:href>/dav/Cloud-testbucket/a%01b%1F.txt</D:href><D:propstat>"
                           "<D:prop><D:displayname>a\xEF\xBF\xBD" "b\xEF\xBF\xBD.txt<"),
            std::string::npos)
      << list.body;
  // A tab is allowed in XML and is kept as it is.
  EXPECT_NE(list.body.find("<D:displayname>tab\tname.txt</D:displayname>"), std::string::npos);
  // The HTML folder page replaces the control bytes the same way.
  Reply page = call("GET", "/dav/Cloud-testbucket/");
  EXPECT_EQ(page.body.find('\x01'), std::string::npos);
  EXPECT_NE(page.body.find("a\xEF\xBF\xBD" "b\xEF\xBF\xBD.txt</a>"), std::string::npos);
}

TEST_F(Read, TheTokenSegmentStaysInEveryLink) {
  prov("p1", "Cloud");
  start();
  std::string tok = token();
  // Pages reached through the token keep it in every link, so a browser without credentials can go
  // on navigating.
  Reply page = call("GET", "/dav/" + tok + "/", "", {}, false);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.h("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<a href=\"/dav/" + tok + "/Cloud-testbucket/\">Cloud-testbucket/</a>"),
            std::string::npos)
      << page.body;
  Reply bucket = call("GET", "/dav/" + tok + "/Cloud-testbucket/", "", {}, false);
  EXPECT_NE(bucket.body.find("<a href=\"/dav/" + tok + "/\">↑ 上一级</a>"), std::string::npos);
  EXPECT_NE(bucket.body.find("这里还没有云端文件。"), std::string::npos);
  // The authenticated page uses plain links and never shows the token.
  Reply plain = call("GET", "/dav/");
  EXPECT_NE(plain.body.find("<a href=\"/dav/Cloud-testbucket/\">"), std::string::npos);
  EXPECT_EQ(plain.body.find(tok), std::string::npos);
  Reply pf = call("PROPFIND", "/dav/" + tok + "/", "", {{"Depth", "1"}}, false);
  EXPECT_NE(pf.body.find("<D:href>/dav/" + tok + "/Cloud-testbucket/</D:href>"), std::string::npos);
}

TEST_F(Read, RangesOfAFileOnDisk) {
  index_view();
  // range is the Range header, absent when empty; status, body and content_range are the expected
  // answer.
  struct Case {
    std::optional<std::string> range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {std::nullopt, 200, "0123456789", ""},
      {"bytes=0-", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {" bytes=1-1 ", 206, "1", "bytes 1-1/10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=5-2", 416, "", "bytes */10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-", 416, "", "bytes */10"},
      {"bytes=99999999999999999999999-", 416, "", "bytes */10"},
      {"bytes=" + std::string(60000, '9') + "-", 416, "", "bytes */10"},
      {"bytes=-" + std::string(60000, '9'), 416, "", "bytes */10"},
  };
  for (const Case& k : cases) {
    net::Headers h;
    if (k.range) h.push_back({"Range", *k.range});
    Reply r = call("GET", "/dav/files/a.txt", "", h);
    // Failure messages show at most 60 characters of the header, keeping the 60000-digit cases
    // readable.
    std::string what = k.range.value_or("(none)").substr(0, 60);
    EXPECT_EQ(r.status, k.status) << what;
    EXPECT_EQ(r.body, k.body) << what;
    EXPECT_EQ(r.h("Content-Range"), k.content_range) << what;
    if (k.status != 416) {
      EXPECT_EQ(r.h("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.h("Content-Type"), "text/plain");
      EXPECT_EQ(r.h("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.h("Content-Security-Policy"), "sandbox");
      EXPECT_EQ(r.h("DAV"), "");
    }
  }
  // A percent-encoded UTF-8 name with an encoded space reaches the file in the subfolder.
  Reply chinese = call("GET", "/dav/files/sub/%E6%8A%A5%E5%91%8A%201.txt");
  EXPECT_EQ(chinese.body, "hello");
  // The index view is read-only: PUT is refused with an Allow list that has no write method, and
  // LOCK is refused too.
  EXPECT_EQ(call("PUT", "/dav/files/new.txt", "x").status, 405);
  Reply put = call("PUT", "/dav/files/new.txt", "x");
  EXPECT_EQ(put.h("Allow"), "OPTIONS, GET, HEAD, PROPFIND, PROPPATCH");
  EXPECT_EQ(call("LOCK", "/dav/files/a.txt").status, 405);
}

TEST_F(Read, IndexViewListsDiskSizesAndStreamsMigratedFilesFromTheBucket) {
  std::string root = index_view();
  prov("p1", "Cloud");
  put_object("_marrowick/objects/gone.bin", "ABCDEFGHIJ");
  db->put({Json{{"path", root + "/gone.bin"}, {"size", 10}, {"mtime", 100}}});
  db->cloud(root + "/gone.bin", "p1", "_marrowick/objects/gone.bin", "", 0, true);
  // 14 bytes on disk; the listing below shows 14, so the size comes from the file, not from the
  // index.
  write_file(dir / "files" / "a.txt", "grown to 15 ..");  // index still says 10
  Reply pf = call("PROPFIND", "/dav/files/", "", {{"Depth", "1"}});
  EXPECT_NE(pf.body.find("a.txt</D:displayname><D:resourcetype/><D:getcontentlength>14<"),
            std::string::npos)
      << pf.body;
  // The migrated file is not on disk and is listed with its indexed size of 10.
  EXPECT_NE(pf.body.find("gone.bin</D:displayname><D:resourcetype/><D:getcontentlength>10<"),
            std::string::npos);
  EXPECT_NE(pf.body.find("<D:href>/dav/files/sub/</D:href>"), std::string::npos);

  Reply whole = call("GET", "/dav/files/gone.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "ABCDEFGHIJ");
  // The range is served from the bucket object: bytes 2-4 of "ABCDEFGHIJ" are "CDE".
  Reply part = call("GET", "/dav/files/gone.bin", "", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "CDE");
  EXPECT_EQ(part.h("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(part.h("X-Content-Type-Options"), "nosniff");
  Reply head = call("HEAD", "/dav/files/gone.bin");
  EXPECT_EQ(head.h("Content-Length"), "10");

  // An object the bucket no longer has: its status is passed on.
  db->cloud(root + "/gone.bin", "p1", "_marrowick/objects/missing.bin", "", 0, true);
  Reply missing = call("GET", "/dav/files/gone.bin");
  // The bucket's 404 is passed on as the status of the answer.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "云端读取失败 (404)");
  // A provider that cannot be built.
  db->cloud(root + "/gone.bin", "nope", "_marrowick/objects/gone.bin", "", 0, true);
  // A provider that cannot be built answers 502 with its reason.
  Reply broken = call("GET", "/dav/files/gone.bin");
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.body, "云端文件暂不可用：云存储配置不存在");
  // Not on disk and never uploaded: nothing to read.
  db->put({Json{{"path", root + "/ghost.txt"}, {"size", 3}}});
  // Indexed but neither on disk nor uploaded, or not indexed at all: both answer 404.
  EXPECT_EQ(call("GET", "/dav/files/ghost.txt").status, 404);
  EXPECT_EQ(call("GET", "/dav/files/not-indexed.txt").status, 404);
}

TEST_F(Read, IndexRootsAreNamedOnceEach) {
  set("drive_cloud", false);
  // Both roots end in a folder named docs, so one name must be suffixed.
  write_file(dir / "one" / "docs" / "x", "");
  write_file(dir / "two" / "docs" / "y", "");
  std::string d1 = (dir / "one" / "docs").string(), d2 = (dir / "two" / "docs").string();
  set("roots", Json::array({d1, Json{{"path", d2}, {"label", ""}}, 7}));
  set("last_roots",
      Json::array({d1 + "/", Json{{"path", (dir / "one").string()}, {"label", "标签"}},
                   (dir / "missing").string()}));
  start();
  // d1 and d1 with a trailing slash are one root, so docs appears once and docs (2) once, with no
  // docs (3); the root with a label is named by that label, percent-encoded.
  Reply r = call("PROPFIND", "/dav/", "", {{"Depth", "1"}});
  for (std::string n : {"docs/", "docs%20%282%29/", "%E6%A0%87%E7%AD%BE/"})
    EXPECT_NE(r.body.find("<D:href>/dav/" + n + "</D:href>"), std::string::npos) << n;
  EXPECT_EQ(r.body.find("docs%20%283%29"), std::string::npos);

  set("roots", Json::array());
  set("last_roots", Json::array());
  // With no roots configured, the home folder is offered under a fixed name.
  sys.home = (dir / "two").string();
  Reply home = call("PROPFIND", "/dav/", "", {{"Depth", "1"}});
  EXPECT_NE(home.body.find("<D:href>/dav/%E6%88%91%E7%9A%84%E6%96%87%E4%BB%B6/</D:href>"),
            std::string::npos);
  // A folder on disk below the root but not in the index is still a folder.
  EXPECT_EQ(call("PROPFIND", "/dav/%E6%88%91%E7%9A%84%E6%96%87%E4%BB%B6/docs/").status, 207);
}

TEST_F(Read, LockIsAcknowledgedWithoutAnyRecord) {
  start();
  // LOCK answers for any path, with or without a body, and records nothing.
  Reply a = call("LOCK", "/dav/nowhere/at/all.txt", "<lockinfo/>");
  Reply b = call("LOCK", "/dav/nowhere/at/all.txt");
  EXPECT_EQ(a.status, 200);
  // The token is opaquelocktoken with 16 lowercase hex digits, different on each call.
  std::regex tok("<opaquelocktoken:[0-9a-f]{16}>");
  EXPECT_TRUE(std::regex_match(a.h("Lock-Token"), tok)) << a.h("Lock-Token");
  EXPECT_NE(a.h("Lock-Token"), b.h("Lock-Token"));
  EXPECT_NE(a.body.find("<D:timeout>Second-3600</D:timeout>"), std::string::npos);
  // UNLOCK accepts any token.
  EXPECT_EQ(call("UNLOCK", "/dav/x", "", {{"Lock-Token", "<whatever>"}}).status, 204);
}

// The log line follows the answer, so a reader may have to wait a moment for
// it.
std::string log_with(const std::string& needle) {
  // Reads the log up to 100 times, 20 ms apart, about 2 s; the last read is returned even without
  // the needle so the caller's check shows the log.
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = read_file(path({"logs", "webdav.log"}));
    if (log.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return log;
}

TEST_F(Read, RequestLogMasksEverySpellingOfTheTokenThatOpensTheDrive) {
  start();
  const std::string tok = token();
  // Each byte of the token percent-encoded where `which` says, in upper or lower case.
  auto spell = [&](std::function<bool(std::size_t)> which, bool upper) {
    std::string out;
    for (std::size_t i = 0; i < tok.size(); ++i)
      out += which(i) ? fmt(upper ? "%%%02X" : "%%%02x", static_cast<unsigned char>(tok[i]))
                      : std::string(1, tok[i]);
    return out;
  };
  // Five spellings: all bytes upper, all lower, only the first, only the last in lowercase, and
  // every odd byte.
  const std::vector<std::string> spellings = {
      spell([](std::size_t) { return true; }, true),
      spell([](std::size_t) { return true; }, false),
      spell([](std::size_t i) { return i == 0; }, true),
      spell([&](std::size_t i) { return i + 1 == tok.size(); }, false),
      spell([](std::size_t i) { return i % 2 == 1; }, true),
  };
  int n = 0;
  for (const std::string& sp : spellings) {
    // Each spelling is sent as /dav/<sp>/ and again behind a doubled slash, with "./" and in the
    // query; ten requests in all.
    for (const std::string& target : {"/dav/" + sp + "/", "/dav//" + sp + "./?x=" + sp}) {
      // A distinct User-Agent per request lets the log lines be told apart; the last one is waited
      // for below.
      std::string ua = "spelling-" + std::to_string(++n);
      Reply r = call("PROPFIND", target, "", {{"User-Agent", ua}, {"Depth", "0"}}, false);
      EXPECT_EQ(r.status, 207) << target << ": the server takes this spelling for the token";
    }
  }
  std::string log = log_with(" spelling-" + std::to_string(n) + "\n");
  // Even after percent-decoding, no line may hold the token.
  EXPECT_EQ(pct_decode(log).find(tok), std::string::npos) << log;
  std::size_t masked = 0;
  // Counts the masked lines of the first form: one per spelling.
  for (std::size_t at = log.find(" PROPFIND /dav/***/ -> 207 spelling-"); at != std::string::npos;
       at = log.find(" PROPFIND /dav/***/ -> 207 spelling-", at + 1))
    ++masked;
  EXPECT_EQ(masked, spellings.size()) << log;
  // The second form is logged as sent, with only the token replaced in the path and the query.
  EXPECT_NE(log.find(" PROPFIND /dav//***./?x=*** -> 207 spelling-"), std::string::npos) << log;
}

TEST_F(Read, RequestLogMasksTheTokenAndRotates) {
  start();
  std::string tok = token();
  // The token appears in the path and in the query; both must be masked.
  call("PROPFIND", "/dav/" + tok + "/?q=" + tok, "", {{"User-Agent", "Microsoft-WebDAV-MiniRedir"}},
       false);
  std::string log = log_with("Microsoft-WebDAV-MiniRedir");
  EXPECT_EQ(log.find(tok), std::string::npos) << log;
  EXPECT_NE(log.find(" PROPFIND /dav/***/?q=*** -> 207 Microsoft-WebDAV-MiniRedir\n"),
            std::string::npos)
      << log;
  // Lines of file answers are not written; over 512 KiB the file moves to .1.
  write_file(path({"logs", "webdav.log"}), std::string(524289, 'x'));
  // The log holds 524289 bytes, one past 512 KiB, so writing this request's line moves the old
  // file to .1 unchanged and starts a new file.
  call("OPTIONS", "/dav/");
  std::string fresh = log_with(" OPTIONS /dav/ -> 200 ");
  EXPECT_EQ(read_file(path({"logs", "webdav.log.1"})).size(), 524289u);
  EXPECT_NE(fresh.find(" OPTIONS /dav/ -> 200 "), std::string::npos);
  // The new file holds only the fresh line, under 200 bytes.
  EXPECT_LT(fresh.size(), 200u);
}

TEST_F(Read, ThousandsOfRequestBytesDoNotBreakTheServer) {
  prov("p1", "Cloud");
  start();
  // A megabyte-sized PROPFIND body is drained, never parsed; a larger one ends
  // the connection after the answer; both answer as if the body were absent.
  Reply big = call("PROPFIND", "/dav/", std::string(1048576, '<'), {{"Depth", "0"}});
  // The one-megabyte body is read and dropped, and the answer is the same as with no body.
  EXPECT_EQ(big.status, 207);
  // The three-megabyte body still gets its 207, after which the server ends the connection.
  Reply bigger = call("PROPFIND", "/dav/", std::string(3 * 1048576, '<'), {{"Depth", "0"}});
  EXPECT_EQ(bigger.status, 207);
  std::string raw =
      raw_exchange(port, "PROPFIND /dav/ HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", 5);
  // A Content-Length that is not a number still gets an answer, here 401 as no credentials were
  // sent.
  EXPECT_NE(raw.find(" 401 "), std::string::npos) << raw;
  // The server keeps answering after those connections.
  EXPECT_EQ(call("PROPFIND", "/dav/", "", {{"Depth", "0"}}).status, 207);
  std::string unknown = raw_exchange(port, "BREW /dav/ HTTP/1.1\r\nHost: x\r\n\r\n", 5);
  // An unknown method answers 501.
  EXPECT_NE(unknown.find("HTTP/1.1 501 "), std::string::npos) << unknown;
}

TEST_F(Read, AClientThatLeavesMidDownloadIsLoggedAndTheServerGoesOn) {
  std::string root = index_view();
  // 8 MiB is far more than the one read below, so the client leaves while the server is still
  // sending.
  write_file(dir / "files" / "big.bin", std::string(8 * 1048576, 'b'));
  db->put({Json{{"path", root + "/big.bin"}, {"size", 8 * 1048576}}});
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /dav/files/big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                      b64(user + ":" + pass) + "\r\n\r\n";
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[4096];
    // One read of at most 4 KiB, then the socket is closed mid-download.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  std::string agent_log;
  // Polls agent.log up to 250 times, 20 ms apart, about 5 s, for the line the interrupted download
  // writes.
  for (int i = 0; i < 250 && agent_log.find("dav get ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    agent_log = read_file(path({"logs", "agent.log"}));
  }
  EXPECT_NE(agent_log.find("dav get " + root + "/big.bin: "), std::string::npos) << agent_log;
  // The server still answers a normal read afterwards.
  EXPECT_EQ(call("GET", "/dav/files/a.txt").body, "0123456789");
}

TEST_F(Read, ManyListingsAtOnceAllGetTheirAnswer) {
  prov("p1", "Cloud");
  // Ten files f0.txt to f9.txt; finding f9.txt shows a listing came back complete.
  for (int i = 0; i < 10; ++i)
    db->cd_add("p1", "f" + std::to_string(i) + ".txt", "f" + std::to_string(i) + ".txt", false,
               "k" + std::to_string(i), i, 1);
  start();
  std::atomic<int> ok{0}, other{0};
  std::vector<std::thread> ts;
  // Two thousand listings, sixteen clients at a time.
  for (int t = 0; t < 16; ++t)
    ts.emplace_back([&] {
      // 16 clients x 125 listings = 2000 requests.
      for (int i = 0; i < 125; ++i) {
        try {
          Reply r = call("PROPFIND", "/dav/Cloud-testbucket/", "", {{"Depth", "1"}});
          if (r.status == 207 && r.body.find("f9.txt") != std::string::npos)
            ++ok;
          else
            ++other;
        } catch (const std::exception&) {
          // Counted with the other answers, so every request is accounted for in the total.
          ++other;  // a closed connection is an allowed answer under load
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok + other, 2000);
  // At least 1900 of the 2000 listings must be complete; the rest may fail under load.
  EXPECT_GT(ok.load(), 1900);
  // After the burst the server still answers.
  EXPECT_EQ(call("PROPFIND", "/dav/", "", {{"Depth", "0"}}).status, 207);
}

}  // namespace
}  // namespace mw::test
