// Writing into bucket folders: whole PUTs, Content-Range pieces staged on disk,
// the refusals, and MKCOL.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "drive_fixture.h"
#include "support/agent_proc.h"
#include "util/home.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace mw::test {
namespace {

// PUTs go into this bucket folder; the test expects the object for a path p at kKeyBase + p.
const std::string kDir = "/dav/Cloud-testbucket/";
const std::string kKeyBase = "_marrowick/drive/p1/pc0123456789abcdef/";

// Sends the bytes, ends the sending side as a client that gave up would, and
// reads the answer until the server closes.
std::string send_and_hang_up(int port, const std::string& bytes) {
  // On any failure of connect or send, no answer is read and the result is empty.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 10 s receive timeout bounds each recv, so a server that never closes cannot hang the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Each test starts with provider p1 named Cloud and a running drive, whose port and password start
// stores.
class Write : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    prov("p1", "Cloud");
    start();
  }
  // Without range there is no Content-Range header and the body is sent as the whole file.
  Reply put(const std::string& name, const std::string& body, const std::string& range = "") {
    net::Headers h;
    if (!range.empty()) h.push_back({"Content-Range", range});
    return call("PUT", kDir + name, body, h);
  }
  // The error_code makes a missing stage folder count as 0 instead of throwing; one staged piece
  // shows here as two entries.
  std::size_t stage_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(path({"tmp", "drive-stage"}), ec)) {
      (void)e;
      ++n;
    }
    return n;
  }
  // Entries in tmp/drive; the tests expect 0 once each answer is out.
  std::size_t body_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(path({"tmp", "drive"}), ec)) {
      (void)e;
      ++n;
    }
    return n;
  }
};

// Refusals cover the root, the bucket folder itself, .. plain or escaped, an escaped NUL or
// backslash, an empty segment, an unknown bucket and system metadata names; each answer closes the
// connection and stores nothing.
TEST_F(Write, RefusalsStoreNothing) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/dav/x.txt", 403, "根目录只读，请进入桶文件夹后再操作"},
      {"/dav/Cloud-testbucket", 403, "根目录只读，请进入桶文件夹后再操作"},
      {"/dav/Cloud-testbucket/../x.txt", 403, "根目录只读，请进入桶文件夹后再操作"},
      {kDir + "%2e%2e/x.txt", 403, "根目录只读，请进入桶文件夹后再操作"},
      {kDir + "a%00.txt", 403, "根目录只读，请进入桶文件夹后再操作"},
      {kDir + "a%5cb.txt", 403, "根目录只读，请进入桶文件夹后再操作"},
      {kDir + "a//b.txt", 403, "根目录只读，请进入桶文件夹后再操作"},
      {"/dav/Other-bucket/x.txt", 404, "云存储文件夹不存在"},
      {kDir + "Thumbs.db", 403, "system metadata is not uploaded"},
      {kDir + "sub/desktop.ini", 403, "system metadata is not uploaded"},
      {kDir + ".DS_Store", 403, "system metadata is not uploaded"},
      {kDir + "EHTHUMBS.DB", 403, "system metadata is not uploaded"},
      {kDir + "~$report.docx", 403, "system metadata is not uploaded"},
  };
  for (const Case& k : cases) {
    Reply r = call("PUT", k.target, "data");
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
    EXPECT_EQ(r.h("Connection"), "close") << k.target;
  }
  EXPECT_TRUE(db->cd_list("p1").empty());
  EXPECT_EQ(body_files(), 0u);
}

TEST_F(Write, WholeFilesAreUploadedAndRewrittenUnderTheirKey) {
  // The first write answers 201 and records a folder row for each missing parent.
  Reply first = put("docs/a/b/c.txt", "hello");
  EXPECT_EQ(first.status, 201);
  std::string key = kKeyBase + "docs/a/b/c.txt";
  EXPECT_EQ(object(key), "hello");
  for (std::string folder : {"docs", "docs/a", "docs/a/b"}) {
    auto row = db->cd_get("p1", folder);
    ASSERT_TRUE(row) << folder;
    EXPECT_TRUE(row->is_dir);
  }
  auto row = db->cd_get("p1", "docs/a/b/c.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->object_key, key);
  EXPECT_EQ(row->size, 5);
  EXPECT_FALSE(row->pending);
  // The ETag comes from size and mtime, the same way etag_of builds it.
  EXPECT_EQ(first.h("ETag"), etag_of(5, row->mtime));

  // An index row that shares the object learns its new size.
  db->put({Json{{"path", (dir / "local.txt").string()}, {"size", 5}}});
  db->cloud((dir / "local.txt").string(), "p1", key, "", 0, true);
  Reply again = put("docs/a/b/c.txt", "hello, again");
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(object(key), "hello, again");
  EXPECT_EQ(db->cd_get("p1", "docs/a/b/c.txt")->object_key, key);
  EXPECT_EQ(db->file((dir / "local.txt").string())->size, 12);
  // bytes=7- on the 12-byte object gives bytes 7 to 11, "again".
  Reply back = call("GET", kDir + "docs/a/b/c.txt", "", {{"Range", "bytes=7-"}});
  EXPECT_EQ(back.status, 206);
  EXPECT_EQ(back.body, "again");

  // A file row on the way, a folder as the target.
  Reply blocked = put("docs/a/b/c.txt/d.txt", "x");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.body, "路径中已存在同名文件：docs/a/b/c.txt");
  EXPECT_EQ(put("docs/a", "x").status, 409);
  EXPECT_EQ(put("docs/a", "x").body, "target is a folder");
  EXPECT_EQ(body_files(), 0u);
}

// A name whose escapes are not UTF-8 is stored as text, with U+FFFD for each bad
// sequence: a raw byte in a row would make every later listing of its folder invalid
// XML, and the folder unreadable for every client.
TEST_F(Write, NamesThatAreNotUtf8AreStoredAsText) {
  // %C3 is a lone lead byte and becomes one U+FFFD; %FF%FE are two bad bytes and become two.
  EXPECT_EQ(put("sub/bad%C3.txt", "x").status, 201);
  EXPECT_EQ(put("sub/%FF%FE", "y").status, 201);
  auto row = db->cd_get("p1", "sub/bad\xEF\xBF\xBD.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(object(kKeyBase + "sub/bad\xEF\xBF\xBD.txt"), "x");
  EXPECT_TRUE(db->cd_get("p1", "sub/\xEF\xBF\xBD\xEF\xBF\xBD"));
  Reply list = call("PROPFIND", kDir + "sub/", "", {{"Depth", "1"}});
  EXPECT_EQ(list.status, 207);
  EXPECT_TRUE(valid_utf8(list.body));
  EXPECT_NE(list.body.find("<D:displayname>bad\xEF\xBF\xBD.txt</D:displayname>"),
            std::string::npos);
  // The same escaped name in a GET reaches the stored replacement name.
  EXPECT_EQ(call("GET", kDir + "sub/bad%C3.txt").body, "x");
}

// An empty PUT answers 201 with ETag "0-0" but records no row, and an empty PUT over a stored file
// leaves it as it was.
TEST_F(Write, AnEmptyBodyIsAcknowledgedAndIgnored) {
  Reply r = put("empty.txt", "");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.h("ETag"), "\"0-0\"");
  EXPECT_FALSE(db->cd_get("p1", "empty.txt"));
  put("full.txt", "abc");
  EXPECT_EQ(put("full.txt", "").status, 201);
  EXPECT_EQ(object(kKeyBase + "full.txt"), "abc");
  EXPECT_EQ(db->cd_get("p1", "full.txt")->size, 3);
}

// All pieces but the last answer 201 with ETag "pending-10"; they leave a pending row that GET
// answers with 404. In overlap.bin bytes 4 to 6 come twice, and in three.bin the last piece covers
// 3 to 5 again.
TEST_F(Write, PiecesInAnyOrderMakeOneUploadAndLeaveNoStage) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pieces;  // range, body
  } cases[] = {
      {"inorder.bin", {{"bytes 0-4/10", "01234"}, {"bytes 5-9/10", "56789"}}},
      {"reverse.bin", {{"bytes 5-9/10", "56789"}, {"bytes 0-4/10", "01234"}}},
      {"overlap.bin", {{"bytes 0-6/10", "0123456"}, {"bytes 4-9/10", "456789"}}},
      {"three.bin",
       {{"bytes 3-5/10", "345"}, {"bytes 8-9/10", "89"}, {"bytes 0-7/10", "01234567"}}},
  };
  for (const Case& k : cases) {
    for (std::size_t i = 0; i + 1 < k.pieces.size(); ++i) {
      Reply r = put(k.name, k.pieces[i].second, k.pieces[i].first);
      EXPECT_EQ(r.status, 201) << k.name;
      EXPECT_EQ(r.h("ETag"), "\"pending-10\"") << k.name;
      auto row = db->cd_get("p1", k.name);
      ASSERT_TRUE(row) << k.name;
      EXPECT_TRUE(row->pending);
      EXPECT_EQ(call("GET", kDir + k.name).status, 404);
    }
    Reply last = put(k.name, k.pieces.back().second, k.pieces.back().first);
    EXPECT_EQ(last.status, 201) << k.name;
    auto row = db->cd_get("p1", k.name);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->pending);
    EXPECT_EQ(row->size, 10);
    EXPECT_EQ(last.h("ETag"), etag_of(10, row->mtime));
    EXPECT_EQ(object(kKeyBase + k.name), "0123456789") << k.name;
    EXPECT_EQ(stage_files(), 0u) << k.name;
  }
  EXPECT_EQ(body_files(), 0u);
}

TEST_F(Write, PartialWritesWithoutAStage) {
  // No total: a new file of last + 1 bytes, zeros before the piece.
  EXPECT_EQ(put("star.bin", "56789", "bytes 5-9/*").status, 201);
  EXPECT_EQ(object(kKeyBase + "star.bin"), std::string(5, '\0') + "56789");
  // A piece of a stored file of the same length patches it in place.
  put("patch.txt", "0123456789");
  // The total 10 equals the stored length, so the piece patches bytes 5 to 9 and answers 204.
  Reply p = put("patch.txt", "abcde", "bytes 5-9/10");
  EXPECT_EQ(p.status, 204);
  EXPECT_EQ(object(kKeyBase + "patch.txt"), "01234abcde");
  // A full payload goes straight up and drops any stage of that path.
  put("full.bin", "01234", "bytes 0-4/10");
  EXPECT_EQ(stage_files(), 2u);
  // A range covering 0 to total-1 is the whole file; the answer is 204 because the first piece
  // already made a pending row.
  EXPECT_EQ(put("full.bin", "0123456789", "bytes 0-9/10").status,
            204);  // the pending row
  EXPECT_EQ(stage_files(), 0u);
  EXPECT_EQ(object(kKeyBase + "full.bin"), "0123456789");
  EXPECT_FALSE(db->cd_get("p1", "full.bin")->pending);
}

// After 0-4/10 is staged, each case is refused: end before start, end at or past the total,
// numbers past any file size, 60000-digit numbers, and a body of 3 or 8 bytes for a 5-byte range.
// The closing 5-9 piece then completes with the staged first piece alone.
TEST_F(Write, BadRangesAreRefusedAndAddNothingToAStage) {
  put("s.bin", "01234", "bytes 0-4/10");
  struct Case {
    std::string range, body, answer;
  } cases[] = {
      {"bytes 9-5/10", "abcde", "content-range out of bounds"},
      {"bytes 0-10/10", "01234567890", "content-range out of bounds"},
      {"bytes 5-9/5", "abcde", "content-range out of bounds"},
      // Positions no file can reach are out of bounds too, not an absent header
      // that would pass the piece off as the whole file.
      {"bytes 0-4/99999999999999999999", "01234", "content-range out of bounds"},
      {"bytes 5-99999999999999999999/10", "abcde", "content-range out of bounds"},
      {"bytes 99999999999999999999-5/*", "abcde", "content-range out of bounds"},
      // Long enough to overflow the stack of a matcher that recurses per character.
      {"bytes 0-4/" + std::string(60000, '9'), "01234", "content-range out of bounds"},
      {"bytes " + std::string(60000, '9') + "-5/*", "abcde", "content-range out of bounds"},
      {"bytes 5-9/10", "abc", "content-range size mismatch"},
      {"bytes 5-9/10", "abcdefgh", "content-range size mismatch"},
  };
  for (const Case& k : cases) {
    Reply r = put("s.bin", k.body, k.range);
    // substr keeps the 60000-digit cases out of failure messages.
    EXPECT_EQ(r.status, 400) << k.range.substr(0, 60);
    EXPECT_EQ(r.body, k.answer) << k.range.substr(0, 60);
  }
  EXPECT_TRUE(db->cd_get("p1", "s.bin")->pending);
  EXPECT_EQ(put("s.bin", "56789", "bytes 5-9/10").status, 201);
  EXPECT_EQ(object(kKeyBase + "s.bin"), "0123456789");
}

TEST_F(Write, AStageThatCannotBeMadeIsAnUploadFailureAndLeavesNothing) {
  // A plain file where the stage folder goes makes staging fail: 502 and no row.
  write_file(path({"tmp", "drive-stage"}), "a file where the stage folder goes");
  Reply r = put("blocked.bin", "01234", "bytes 0-4/10");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind("上传失败：", 0), 0u) << r.body;
  EXPECT_FALSE(db->cd_get("p1", "blocked.bin"));
  fs::remove(path({"tmp", "drive-stage"}));
  // Once the file is gone, pieces sent last-first still complete the file.
  EXPECT_EQ(put("blocked.bin", "56789", "bytes 5-9/10").status, 201);
  EXPECT_EQ(put("blocked.bin", "01234", "bytes 0-4/10").status, 201);
  EXPECT_EQ(object(kKeyBase + "blocked.bin"), "0123456789");
  EXPECT_EQ(stage_files(), 0u);
  // Checked only now: a received body goes once its answer is out, and writes
  // of one path wait for each other.
  EXPECT_EQ(body_files(), 0u);
}

TEST_F(Write, AnAbandonedStageNeverLeaksIntoANewFile) {
  put("old.bin", "AAAAA", "bytes 0-4/10");
  // Removing the row leaves the two stage entries of the old piece behind.
  db->x("DELETE FROM clouddrive WHERE path = 'old.bin'");  // as the start-up
                                                           // cleanup does
  ASSERT_EQ(stage_files(), 2u);
  put("old.bin", "56789", "bytes 5-9/10");
  // Without a row, the AAAAA piece on disk must not join the new 5-9 piece.
  EXPECT_TRUE(db->cd_get("p1", "old.bin")->pending) << "the old piece must not complete it";
  put("old.bin", "01234", "bytes 0-4/10");
  EXPECT_EQ(object(kKeyBase + "old.bin"), "0123456789");
}

// A ranged rewrite with a new total of 15 stages while the 10-byte object stays; the row is
// pending under the same key, GET answers 404 and PROPFIND reports length 0 until 10-14 arrives.
TEST_F(Write, AStagedRewriteOfAStoredFileReadsAsPendingUntilItsLastPiece) {
  put("grow.txt", "0123456789");
  Reply a = put("grow.txt", "abcdefghij", "bytes 0-9/15");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.h("ETag"), "\"pending-15\"");
  // The stored object stays until the last piece replaces it; meanwhile the file is
  // an upload in progress.
  EXPECT_EQ(object(kKeyBase + "grow.txt"), "0123456789");
  auto mid = db->cd_get("p1", "grow.txt");
  EXPECT_TRUE(mid->pending);
  EXPECT_EQ(mid->object_key, kKeyBase + "grow.txt");
  EXPECT_EQ(call("GET", kDir + "grow.txt").status, 404);
  Reply pf = call("PROPFIND", kDir + "grow.txt", "", {{"Depth", "0"}});
  EXPECT_NE(pf.body.find("<D:getcontentlength>0</D:getcontentlength>"), std::string::npos)
      << pf.body;
  EXPECT_EQ(put("grow.txt", "klmno", "bytes 10-14/15").status, 201);
  EXPECT_EQ(object(kKeyBase + "grow.txt"), "abcdefghijklmno");
  auto done = db->cd_get("p1", "grow.txt");
  EXPECT_FALSE(done->pending);
  EXPECT_EQ(done->size, 15);
  EXPECT_EQ(call("GET", kDir + "grow.txt").body, "abcdefghijklmno");
  EXPECT_EQ(stage_files(), 0u);
}

// After the patch at 423, the staged AAAAA piece belongs to a replaced version: 5-14 alone leaves
// the file pending and the object as patched, and only a fresh 0-4 completes it.
TEST_F(Write, PiecesMeantForAnOlderVersionNeverJoinANewerOne) {
  put("v.txt", "0123456789");
  EXPECT_EQ(put("v.txt", "AAAAA", "bytes 0-4/15").status, 201);  // replacing the first version
  // Meanwhile a piece without a total patches the stored object in place: a new version.
  EXPECT_EQ(put("v.txt", "xy", "bytes 2-3/*").status, 204);
  EXPECT_EQ(object(kKeyBase + "v.txt"), "01xy456789");
  EXPECT_FALSE(db->cd_get("p1", "v.txt")->pending);
  // The stage still holds the old first piece; it must not complete this version.
  EXPECT_EQ(put("v.txt", "bbbbbbbbbb", "bytes 5-14/15").status, 201);
  EXPECT_TRUE(db->cd_get("p1", "v.txt")->pending);
  EXPECT_EQ(object(kKeyBase + "v.txt"), "01xy456789");
  EXPECT_EQ(put("v.txt", "ccccc", "bytes 0-4/15").status, 201);
  EXPECT_EQ(object(kKeyBase + "v.txt"), "cccccbbbbbbbbbb");
}

TEST_F(Write, UploadsThatCannotFitOnTheDiskAreRefusedBeforeAnythingIsWritten) {
  const std::string kFull = "上传失败：数据目录所在磁盘空间不足：";
  struct Case {
    std::string name, body, range, reason;
  } cases[] = {
      {"stage.bin", "01234", "bytes 0-4/1000", "需要 1000 字节，只剩 100 字节"},
      {"far.bin", "abcde", "bytes 1099511627776-1099511627780/*",
       "需要 1099511627781 字节，只剩 100 字节"},
  };
  // The disk check sees 100 free bytes; stage.bin needs its total of 1000 and far.bin needs last +
  // 1 = 1099511627780 + 1.
  sys.free_bytes = 100;
  for (const Case& k : cases) {
    Reply r = put(k.name, k.body, k.range);
    EXPECT_EQ(r.status, 502) << k.name;
    EXPECT_EQ(r.body, kFull + k.reason) << k.name;
    EXPECT_FALSE(db->cd_get("p1", k.name)) << k.name;
    // object throws when nothing was stored under the key.
    EXPECT_THROW(object(kKeyBase + k.name), std::exception) << k.name;
  }
  EXPECT_EQ(stage_files(), 0u);
  EXPECT_EQ(body_files(), 0u);
  // A stage that fits is taken.
  EXPECT_EQ(put("fits.bin", "01234", "bytes 0-4/100").status, 201);
  EXPECT_TRUE(db->cd_get("p1", "fits.bin")->pending);
  // The real disk, asked through the system: a terabyte announced for a 5-byte piece.
  sys.free_bytes.reset();
  std::optional<std::uint64_t> real = sys.free_space(dir.path().string());
  ASSERT_TRUE(real);
  // Runs only where the real disk has under 2^40 bytes free, the total that tera.bin announces.
  if (*real < (1ull << 40)) {
    Reply tb = put("tera.bin", "01234", "bytes 0-4/1099511627776");
    EXPECT_EQ(tb.status, 502);
    EXPECT_EQ(tb.body.rfind(kFull + "需要 1099511627776 字节", 0), 0u) << tb.body;
    EXPECT_FALSE(db->cd_get("p1", "tera.bin"));
    EXPECT_EQ(stage_files(), 2u);  // those of fits.bin only
  }
}

// Bodies refused: a chunked body with no final chunk, a chunk size that is not hex or too long, no
// length at all, and 5 of 10 announced bytes; each answers 400 and leaves no row and no body file.
TEST_F(Write, BrokenBodiesAreRefusedAndLeaveNothing) {
  std::string auth = "Authorization: Basic " + b64(user + ":" + pass) + "\r\n";
  struct Case {
    std::string head_and_body, answer;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "上传中断：请求体不完整"},
      {"Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "上传中断：分块长度无效"},
      {"Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\nhello\r\n",
       "上传中断：分块长度无效"},
      {"\r\nhello", "上传中断：缺少 Content-Length"},
      {"Content-Length: 10\r\n\r\nhello", "上传中断：请求体不完整"},
  };
  for (const Case& k : cases) {
    std::string out = send_and_hang_up(
        port, "PUT " + kDir + "cut.bin HTTP/1.1\r\nHost: x\r\n" + auth + k.head_and_body);
    EXPECT_NE(out.find("HTTP/1.1 400 "), std::string::npos) << k.head_and_body << out;
    EXPECT_NE(out.find(k.answer), std::string::npos) << k.head_and_body << out;
  }
  EXPECT_FALSE(db->cd_get("p1", "cut.bin"));
  EXPECT_EQ(body_files(), 0u);
  // A whole chunked body is fine.
  std::string ok = raw_exchange(port,
                                "PUT " + kDir + "chunked.bin HTTP/1.1\r\nHost: x\r\n" + auth +
                                    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                    "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                                3);
  EXPECT_NE(ok.find("HTTP/1.1 201 "), std::string::npos) << ok;
  EXPECT_EQ(object(kKeyBase + "chunked.bin"), "hello world");
}

// MKCOL makes each missing folder on the path; an existing folder or file answers 405 "exists", a
// folder under a file 409, the bucket root 403 and an unknown bucket 404.
TEST_F(Write, MkcolRecordsFoldersOnly) {
  EXPECT_EQ(call("MKCOL", kDir + "new/deeper").status, 201);
  EXPECT_TRUE(db->cd_get("p1", "new")->is_dir);
  EXPECT_TRUE(db->cd_get("p1", "new/deeper")->is_dir);
  put("file.txt", "x");
  for (std::string t : {"new", "new/deeper", "file.txt"}) {
    Reply r = call("MKCOL", kDir + t);
    EXPECT_EQ(r.status, 405) << t;
    EXPECT_EQ(r.body, "exists");
  }
  EXPECT_EQ(call("MKCOL", kDir + "file.txt/sub").status, 409);
  EXPECT_EQ(call("MKCOL", "/dav/Cloud-testbucket").status, 403);
  EXPECT_EQ(call("MKCOL", "/dav/Nope/x").status, 404);
  EXPECT_EQ(call("DELETE", kDir + "file.txt").status, 405);
  set("drive_cloud", false);
  EXPECT_EQ(call("MKCOL", kDir + "other").status, 405);
}

TEST_F(Write, ManyWritersAtOnceWithLiarsAndQuittersStoreOnlyWholeFiles) {
  // Pieces of several files in a shuffled order from several clients at once,
  // mixed with pieces whose body does not fit their range and pieces whose
  // client hangs up mid-body; the bad ones carry bytes that must never land.
  const int kFiles = 6, kPieces = 4, kLen = 10;
  // want(f) is 40 letters with char i = 'a' + (7f + i) % 26; for f = 1 it starts with 'h'.
  auto want = [&](int f) {
    std::string s;
    for (int i = 0; i < kPieces * kLen; ++i) s += static_cast<char>('a' + (f * 7 + i) % 26);
    return s;
  };
  std::string auth = "Authorization: Basic " + b64(user + ":" + pass) + "\r\n";
  std::vector<std::function<void()>> jobs;
  for (int f = 0; f < kFiles; ++f) {
    std::string name = "many" + std::to_string(f) + ".bin";
    for (int p = 0; p < kPieces; ++p) {
      std::string range = "bytes " + std::to_string(p * kLen) + "-" +
                          std::to_string(p * kLen + kLen - 1) + "/" +
                          std::to_string(kPieces * kLen);
      std::string piece = want(f).substr(p * kLen, kLen);
      // Per piece four jobs: the right bytes, 7 bytes for a 10-byte range, a client that announces
      // 10 bytes, sends 5 and hangs up, and a listing: 6 × 4 × 4 = 96 jobs.
      jobs.push_back([=, this] { put(name, piece, range); });
      jobs.push_back([=, this] { put(name, std::string(kLen - 3, 'X'), range); });
      jobs.push_back([=, this] {
        send_and_hang_up(port, "PUT " + kDir + name + " HTTP/1.1\r\nHost: x\r\n" + auth +
                                   "Content-Range: " + range +
                                   "\r\nContent-Length: " + std::to_string(kLen) + "\r\n\r\nXXXXX");
      });
      jobs.push_back([this] { call("PROPFIND", kDir, "", {{"Depth", "1"}}); });
    }
  }
  // A fixed seed gives the same shuffled order on every run.
  std::mt19937 g(42);
  std::shuffle(jobs.begin(), jobs.end(), g);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      // next++ hands each index to exactly one of the 8 threads.
      for (std::size_t i; (i = next++) < jobs.size();) {
        try {
          jobs[i]();
        } catch (const std::exception&) {
          // a closed connection is an allowed answer
        }
      }
    });
  for (auto& t : ts) t.join();
  for (int f = 0; f < kFiles; ++f) {
    std::string name = "many" + std::to_string(f) + ".bin";
    auto row = db->cd_get("p1", name);
    ASSERT_TRUE(row) << name;
    EXPECT_FALSE(row->pending) << name;
    EXPECT_EQ(row->size, kPieces * kLen);
    EXPECT_EQ(object(kKeyBase + name), want(f)) << name;
  }
  EXPECT_EQ(stage_files(), 0u);
  EXPECT_EQ(body_files(), 0u);
  EXPECT_EQ(call("GET", kDir + "many0.bin").body, want(0));
}

}  // namespace
}  // namespace mw::test
