// Files that live only in a bucket, used as the desktop UI uses them: fetched back,
// opened, linked, previewed, shown in the file manager and edited, through the local API
// of the real process. Opening goes through the real system call, to a stand-in
// `xdg-open` that records what it was asked to open. Needs the private keyring (run
// through tests/support/keyring.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "localdb/db.h"
#include "net/http_client.h"
#include "s3/s3.h"
#include "support/agent_proc.h"
#include "support/fake_service.h"
#include "support/needs.h"
#include "support/s3_peer.h"
#include "support/tempdir.h"
#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

class CloudFilesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    MW_NEED_KEYRING();
    peer = std::make_unique<S3Peer>();
    fs::path bin = dir / "bin";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                     (dir / "opened.txt").string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string path = bin.string() + ":" + std::getenv("PATH");
    a = start_agent((dir / "home").string(), "test-token-0123456789",
                    {{"PATH", path}, {"HOME", (dir / "user").string()}});
    pid = provider();
  }
  void TearDown() override {
    if (a.proc) {
      a.proc->signal(SIGTERM);
      EXPECT_EQ(a.proc->wait(30), 0);
    }
  }

  Json post(const std::string& route, const Json& body, int* status = nullptr) {
    auto r = call(a.port, "POST", route, a.token, dump(body));
    if (status) *status = r.status;
    return parse_json(r.body);
  }
  // Unlike post, the status is ignored; only the parsed body is returned.
  Json get(const std::string& route) { return parse_json(call(a.port, "GET", route, a.token).body); }
  // The error of a refused request (status 400).
  std::string refused(const std::string& route, const Json& body) {
    int status = 0;
    Json r = post(route, body, &status);
    EXPECT_EQ(status, 400) << route << " " << r;
    return r.value("error", "");
  }
  std::string provider() {
    Json r = post("/api/providers", {{"label", "仓"},
                                     {"endpoint", peer->endpoint()},
                                     {"bucket", "testbucket"},
                                     {"access_key", peer->key()},
                                     {"secret_key", peer->secret()},
                                     {"style", "path"}});
    return r["provider"]["id"];
  }
  Json wait(const Json& started) {
    EXPECT_TRUE(started.contains("job_id")) << started;
    std::string id = started.value("job_id", "");
    for (int i = 0; i < 1200; ++i) {
      Json j = get("/api/jobs/" + id).value("job", Json::object());
      if (j["state"] == "done" || j["state"] == "failed") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return Json::object();
  }
  // Indexes the files and moves the named ones out to the bucket.
  void archive(const std::vector<std::string>& paths) {
    // The scan indexes the tree under root() for .docx and .txt. It must finish before archive,
    // which names no provider and so relies on the one added in SetUp.
    Json s = wait(post("/api/scan", {{"roots", {root()}}, {"exts", {".docx", ".txt"}}}));
    ASSERT_EQ(s["state"], "done") << s;
    Json j = wait(post("/api/archive", {{"paths", paths}}));
    ASSERT_EQ(j["state"], "done") << j;
  }
  // What the stand-in opener was asked to open, once `n` requests have arrived.
  std::vector<std::string> opened(std::size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      lines.clear();
      std::error_code ec;
      if (fs::exists(dir / "opened.txt", ec))
        for (const std::string& l : split(read_file(dir / "opened.txt"), '\n'))
          if (!l.empty()) lines.push_back(l);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return lines;
  }
  // A HEAD on testbucket; any S3Error counts as absent.
  bool in_bucket(const std::string& key) {
    S3 s3(Json{{"endpoint", peer->endpoint()}, {"bucket", "testbucket"},
               {"access_key", peer->key()}, {"secret_key", peer->secret()}});
    try {
      s3.head(key);
      return true;
    } catch (const S3Error&) {
      return false;
    }
  }
  std::string root() const { return (dir / "files").string(); }
  std::string file(const std::string& rel, const std::string& data) {
    write_file(dir / "files" / fs::u8path(rel), data);
    return (dir / "files" / fs::u8path(rel)).string();
  }

  TempDir dir;
  std::unique_ptr<S3Peer> peer;
  Running a;
  std::string pid;
};

TEST_F(CloudFilesApi, FetchOpenLinkPreviewRevealAndDownloads) {
  std::string a_doc = file("甲/a.docx", "alpha document");
  std::string c_doc = file("甲/c.docx", "charlie document");
  std::string memo = file("甲/memo.txt", "memo");
  // memo.txt is left out of the archive, so it stays on disk.
  archive({a_doc, c_doc});
  ASSERT_FALSE(fs::exists(a_doc));

  // Opening a cloud-only file downloads a temporary copy into home/tmp/open, named twelve hex
  // digits, a dash, then the original name.
  Json o = wait(post("/api/open", {{"path", a_doc}}));
  ASSERT_EQ(o["state"], "done") << o;
  std::string copy = o["result"]["path"];
  EXPECT_EQ(o["result"]["temporary"], true);
  EXPECT_EQ(fs::path(copy).parent_path(), dir / "home" / "tmp" / "open");
  EXPECT_TRUE(std::regex_match(fs::path(copy).filename().string(),
                               std::regex("[0-9a-f]{12}-a\\.docx")))
      << copy;
  EXPECT_EQ(read_file(copy), "alpha document");
  // A local file is opened in place and is not temporary.
  Json local = wait(post("/api/open", {{"path", memo}}));
  EXPECT_EQ(local["result"], (Json{{"path", memo}, {"temporary", false}}));
  // The opener saw the requests in order: the cloud copy first, then memo.
  EXPECT_EQ(opened(2), (std::vector<std::string>{copy, memo}));

  // Fetching puts the file back at its original path. The listing then holds one row for it, on
  // disk again and still with a cloud copy.
  Json f = wait(post("/api/fetch", {{"path", c_doc}}));
  ASSERT_EQ(f["state"], "done") << f;
  EXPECT_EQ(f["result"]["path"], c_doc);
  EXPECT_EQ(read_file(c_doc), "charlie document");
  Json rows = get("/api/files?kind=all&status=both")["entries"];
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["path"], c_doc);
  EXPECT_EQ(rows[0]["archived"], false);
  EXPECT_EQ(rows[0]["has_cloud"], true);

  // Both on disk and in the bucket: still a URL, and it works through the gate.
  std::int64_t t0 = std::time(nullptr);
  Json l = post("/api/link", {{"path", c_doc}});
  EXPECT_EQ(l["mode"], "url") << l;
  EXPECT_GE(l["expires_at"].get<std::int64_t>(), t0 + 1800);
  EXPECT_LE(l["expires_at"].get<std::int64_t>(), std::time(nullptr) + 1800);
  net::ClientRequest req;
  req.url = l["url"];
  net::ClientResponse got = net::fetch(req);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "charlie document");
  EXPECT_NE(l["url"].get<std::string>().find("X-Amz-Expires=1800"), std::string::npos);

  // The preview reuses the copy that the earlier open downloaded.
  Json pv = post("/api/preview", {{"path", a_doc}});
  EXPECT_EQ(pv["source"], "cloud") << pv;
  EXPECT_EQ(pv["file"], copy);
  EXPECT_EQ(pv["provider_label"], "仓");
  // x.doc is never created; the .doc extension alone is refused.
  EXPECT_EQ(refused("/api/preview", {{"path", root() + "/x.doc"}}),
            ".doc 暂不支持内置预览，请用本机 Office 或 WPS 打开");
  // A blank path is refused the same way on all six routes.
  for (const char* route : {"/api/fetch", "/api/open", "/api/preview", "/api/link", "/api/edit",
                            "/api/save-edit"})
    EXPECT_EQ(refused(route, {{"path", "  "}}), "缺少文件路径") << route;

  // Revealing a file that does not exist opens its parent folder, which is the opener's third
  // request.
  Json rv = post("/api/reveal", {{"path", root() + "/甲/gone.txt"}});
  EXPECT_EQ(rv["path"], root() + "/甲");
  EXPECT_EQ(opened(3).back(), root() + "/甲");

  // Before user/Downloads exists, the route answers with an error.
  EXPECT_EQ(get("/api/downloads")["error"], "没有找到下载目录");
  write_file(dir / "user" / "Downloads" / "pack.zip", "zip");
  write_file(dir / "user" / "Downloads" / "read.txt", "txt");
  Json d = get("/api/downloads");
  EXPECT_EQ(d["path"], (dir / "user" / "Downloads").string());
  // Of the two files, only pack.zip is counted: total 1 with its 3 bytes, and the one entry in
  // archives.
  EXPECT_EQ(d["total"], 1);
  EXPECT_EQ(d["bytes"], 3);
  ASSERT_EQ(d["archives"].size(), 1u);
  EXPECT_EQ(d["archives"][0]["name"], "pack.zip");
}

TEST_F(CloudFilesApi, EditAndSaveANewVersion) {
  std::string p = file("plan.docx", "first draft");
  archive({p});
  // Editing a cloud-only file downloads a working copy and hands that copy to the opener.
  Json e = post("/api/edit", {{"path", p}});
  EXPECT_EQ(e["source"], "cloud") << e;
  std::string work = e["path"];
  EXPECT_EQ(opened(1), std::vector<std::string>{work});

  // Saving before the working copy changes uploads nothing.
  EXPECT_EQ(post("/api/save-edit", {{"path", p}})["changed"], false);
  write_file(work, "second draft");
  Json s = post("/api/save-edit", {{"path", p}});
  EXPECT_EQ(s["uploaded"], true) << s;
  std::string k = s["key"];
  // The new key carries a version part, -v then 14 digits, a dash and 6 hex digits, before .docx.
  // The old key is removed from the bucket.
  EXPECT_TRUE(std::regex_match(k, std::regex(".*-v[0-9]{14}-[0-9a-f]{6}\\.docx"))) << k;
  EXPECT_TRUE(in_bucket(k));
  EXPECT_FALSE(in_bucket(s["old_key"]));
  Json rows = get("/api/files?kind=all&status=cloud")["entries"];
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["path"], p);
  // 12 is the length of "second draft", so the index row follows the new version.
  EXPECT_EQ(rows[0]["size"], 12);
  EXPECT_EQ(get("/api/logs/" + s["log_id"].get<std::string>())["log"]["op"], "save");
}

}  // namespace
