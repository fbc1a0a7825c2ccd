// Opening, previewing and linking files that may live only in a bucket, the Downloads
// listing and the file manager, against s3rver behind the verifying gate.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "net/http_client.h"
#include "ops/disk.h"
#include "ops/ops.h"
#include "ops_fixture.h"
#include "recorder.h"
#include "s3/s3.h"
#include "support/fake_windows.h"
#include "util/errors.h"
#include "util/home.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace mw::test {
namespace {

class CloudFiles : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    peer = std::make_unique<S3Peer>();
    prov("pa", "Alpha", peer.get(), "testbucket");
  }
  // The lambdas capture this and read api, config and roots only when called, so edits to those
  // fields after h() still reach the returned Host.
  ops::Host h() {
    return ops::Host{*db, rec, [this] { return api; }, [this] { return config; },
                     [this] { return roots; }};
  }
  // Moves the file out to the bucket (the local copy goes); returns its object key.
  std::string archive(const std::string& p, bool move = true) {
    Job job("j", "archive");
    ops::Host host = h();
    ops::archive(host, job, {{"paths", {p}}, {"move", move}});
    // The key is read back from the index row that archive just updated; with move false the file
    // also stays on disk, as the view-link test relies on.
    return db->file(p)->object_key;
  }
  // Temporary copies of cloud-only files go in home/tmp/open under the test directory.
  std::string open_dir() const { return (dir / "home" / "tmp" / "open").string(); }
  std::vector<std::string> names_in(const std::string& d) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload yields no entries when the folder does not exist yet, so a check for
    // an empty folder passes before any copy was ever made.
    for (auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
    return out;
  }
  // Owned by the fixture so the bucket outlives every Host and S3 call in a test.
  std::unique_ptr<S3Peer> peer;
  // Passed as the host's system side; rec.opened() later lists the paths it was asked to open.
  Recorder rec;
};

TEST_F(CloudFiles, OpenableGivesTheFileItselfOrAFreshTemporaryCopyNamedByItsPath) {
  std::string local = file("docs/here.txt", "on disk");
  std::string gone = file("docs/报告 1.docx", "cloud bytes");
  index_tree();
  archive(gone);
  ASSERT_FALSE(fs::exists(gone));
  ops::Host host = h();

  // A file still on disk is returned as its own path and no copy is made.
  EXPECT_EQ(ops::openable(host, local), local);
  // The copy's name is twelve hex digits, a dash, then the original name unchanged, so non-ASCII
  // characters and spaces survive.
  std::string copy = ops::openable(host, gone);
  EXPECT_EQ(fs::path(copy).parent_path().string(), open_dir());
  EXPECT_TRUE(std::regex_match(fs::path(copy).filename().string(),
                               std::regex("[0-9a-f]{12}-报告 1\\.docx")))
      << copy;
  EXPECT_EQ(read_file(copy), "cloud bytes");
  // The same file maps to the same copy, downloaded again over a changed one.
  write_file(copy, "scribbled");
  // Same path again, and the scribbled bytes are replaced by a fresh download rather than reused.
  EXPECT_EQ(ops::openable(host, gone), copy);
  EXPECT_EQ(read_file(copy), "cloud bytes");
  EXPECT_EQ(names_in(open_dir()).size(), 1u);  // no partial file left beside it
  // Opening changes nothing in the index.
  EXPECT_TRUE(db->file(gone)->archived);
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(CloudFiles, OpenableRefusesWhatItCannotOpen) {
  std::string off = file("b.docx", "y");
  std::string lost = file("c.docx", "z");
  fs::create_directories(dir / "files" / "folder");
  index_tree();
  archive(off);
  archive(lost);
  // A second provider on the same peer, so a row can point at one whose stored keys are broken.
  prov("pb", "Beta", peer.get(), "testbucket");
  // Disabling pa is enough for off to fail with kNoKeys, although its keys are intact.
  db->savep({{"id", "pa"}, {"enabled", false}});
  // Beta's keys left the credential store: the record still says it has them.
  db->x("UPDATE providers SET access_enc = 'gone' WHERE id = 'pb'");
  db->x("UPDATE files SET provider_id = 'pb' WHERE path = ?", {lost});

  ops::Host host = h();
  struct Case {
    std::string path, message;
  } cases[] = {
      {root() + "/never-indexed.docx", ops::kNoFile},
      {root() + "/folder", ops::kNoFile},
      {off, ops::kNoKeys},   // provider disabled
      {lost, ops::kNoKeys},  // keys unreadable
      {root() + "/bad\x01name.docx", "路径无效"},
      {root() + "/nul" + std::string(1, '\0') + ".docx", "路径无效"},
  };
  // failure() yields the thrown message; the two control-byte paths are refused on their form
  // before any index lookup.
  for (const Case& c : cases)
    EXPECT_EQ(failure([&] { ops::openable(host, c.path); }), c.message) << c.path;
  // No refusal may leave a copy or partial download in the open folder.
  EXPECT_TRUE(names_in(open_dir()).empty());
}

TEST_F(CloudFiles, BucketFailuresLeaveNoFileBehind) {
  // 3 << 20 is 3,145,728 bytes, long enough that a 100000-byte truncation cuts the body short.
  std::string gone = file("big.docx", std::string(3 << 20, 'q'));
  index_tree();
  archive(gone);
  // Requests to pa now pass a proxy that injects the faults below.
  FaultProxy proxy(peer->port());
  db->savep({{"id", "pa"}, {"endpoint", proxy.endpoint()}});
  ops::Host host = h();
  // A truncated body carries no HTTP error status, so its expected status is 0.
  struct Case {
    Json rule;
    int status;
  } cases[] = {
      {{{"match", "big.docx"}, {"status", 403}, {"times", 1}}, 403},
      {{{"match", "big.docx"}, {"status", 500}, {"times", 1}}, 500},
      {{{"match", "big.docx"}, {"truncate", 100000}, {"times", 1}}, 0},
  };
  for (const Case& c : cases) {
    // Each rule has times 1, so it spoils only the next matching request.
    proxy.control("rule", c.rule);
    try {
      ops::openable(host, gone);
      ADD_FAILURE() << "no failure for " << c.rule;
    } catch (const S3Error& e) {
      EXPECT_EQ(e.status, c.status) << e.what();
      // rfind at position 0 is a prefix test: every download failure message starts with the same
      // text.
      EXPECT_EQ(std::string(e.what()).rfind("云端下载失败", 0), 0u) << e.what();
    }
    EXPECT_TRUE(names_in(open_dir()).empty()) << c.rule;
  }
  EXPECT_EQ(read_file(ops::openable(host, gone)).size(), 3u << 20);  // the rules are spent
}

TEST_F(CloudFiles, TwoOpensAtOnceNeverShowATornCopy) {
  // 12 MiB of 'a' then 'b', so any copy read while half written differs from body.
  const std::string body = std::string(6 << 20, 'a') + std::string(6 << 20, 'b');
  std::string gone = file("twice.docx", body);
  index_tree();
  archive(gone);
  ops::Host host = h();
  // The first open creates the copy and tells the watcher which path to poll.
  std::string copy = ops::openable(host, gone);  // learn the name

  std::atomic<bool> running{true};
  std::atomic<int> torn{0}, seen{0};
  // Polls the copy for as long as the two opens race; each read that succeeds must equal body,
  // while reads that throw or find no file are skipped.
  std::thread watcher([&] {
    while (running) {
      std::error_code ec;
      if (!fs::exists(copy, ec)) continue;
      std::string now_there;
      try {
        now_there = read_file(copy);
      } catch (const std::exception&) {
        continue;
      }
      ++seen;
      if (now_there != body) ++torn;
    }
  });
  std::string a, b, fa, fb;
  auto open = [&](std::string& out, std::string& fail) {
    try {
      out = ops::openable(host, gone);
    } catch (const std::exception& e) {
      fail = e.what();
    }
  };
  // Both threads open the same cloud file at once and must get the same path with no error.
  std::thread t1([&] { open(a, fa); });
  std::thread t2([&] { open(b, fb); });
  t1.join();
  t2.join();
  running = false;
  watcher.join();
  EXPECT_EQ(fa, "");
  EXPECT_EQ(fb, "");
  EXPECT_EQ(a, copy);
  EXPECT_EQ(b, copy);
  EXPECT_EQ(read_file(copy), body);
  // Without at least one successful read, torn == 0 would prove nothing.
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // One entry only: neither racer left a temporary download beside the copy.
  EXPECT_EQ(names_in(open_dir()).size(), 1u);
}

TEST_F(CloudFiles, AnOpenSweepsCopiesOlderThanTwoDays) {
  std::string gone = file("n.docx", "n");
  index_tree();
  archive(gone);
  fs::create_directories(open_dir());
  write_file(open_dir() + "/old.docx", "o");
  write_file(open_dir() + "/young.docx", "y");
  // 172800 s is two days; old.docx is 60 s past that and young.docx 600 s short of it, so only
  // old.docx is swept.
  ops::disk::set_times(open_dir() + "/old.docx", now() - 172800 - 60);
  ops::disk::set_times(open_dir() + "/young.docx", now() - 172800 + 600);
  ops::Host host = h();
  ops::openable(host, gone);
  EXPECT_FALSE(fs::exists(open_dir() + "/old.docx"));
  EXPECT_TRUE(fs::exists(open_dir() + "/young.docx"));
}

TEST_F(CloudFiles, PreviewRefusesOtherFormatsAndDescribesWhatItRenders) {
  ops::Host host = h();
  struct Case {
    std::string name, message;
  } refusals[] = {
      {"a.doc", ".doc 暂不支持内置预览，请用本机 Office 或 WPS 打开"},
      {"a.XLS", ".xls 暂不支持内置预览，请用本机 Office 或 WPS 打开"},
      {"a.wps", ".wps 暂不支持内置预览，请用本机 Office 或 WPS 打开"},
      {"a.pdf", "该格式暂不支持预览"},
      {"README", "该格式暂不支持预览"},
  };
  // The refusal rests on the extension alone: these files are not indexed yet, and a.XLS is
  // reported as .xls, so case is folded.
  for (const Case& c : refusals) {
    std::string p = file(c.name, "x");
    EXPECT_EQ(failure([&] { ops::preview(host, p); }), c.message) << c.name;
  }

  std::string gone = file("deck.pptx", "slides!");
  std::string here = file("sheet.xlsx", "cells");
  index_tree();
  archive(gone);
  // For a cloud-only file, file is a fresh copy in the open folder and size 7 is the length of
  // "slides!".
  Json cloud = ops::preview(host, gone);
  EXPECT_EQ(cloud["name"], "deck.pptx");
  EXPECT_EQ(cloud["path"], gone);
  EXPECT_EQ(fs::path(cloud["file"].get<std::string>()).parent_path().string(), open_dir());
  EXPECT_EQ(cloud["ext"], ".pptx");
  EXPECT_EQ(cloud["size"], 7);
  EXPECT_EQ(cloud["size_h"], "7 B");
  EXPECT_EQ(cloud["source"], "cloud");
  EXPECT_EQ(cloud["provider_id"], "pa");
  EXPECT_EQ(cloud["provider_label"], "Alpha");
  EXPECT_EQ(cloud["has_cloud"], true);
  // For a local file, file is the path itself and the provider fields are empty.
  Json local = ops::preview(host, here);
  EXPECT_EQ(local["file"], here);
  EXPECT_EQ(local["source"], "local");
  EXPECT_EQ(local["provider_id"], "");
  EXPECT_EQ(local["provider_label"], "");
  EXPECT_EQ(local["has_cloud"], false);
}

TEST_F(CloudFiles, ViewLinkIsAWorkingUrlForHalfAnHourWhenTheCloudCopyIsUsable) {
  std::string both = file("both.docx", "both bytes");
  std::string local = file("local.docx", "local only");
  index_tree();
  // move false keeps the file on disk as well as in the bucket.
  archive(both, /*move=*/false);
  ASSERT_TRUE(fs::exists(both));
  ops::Host host = h();

  // Bracketing the call between before and now() checks a 30-minute lifetime without a fixed
  // clock.
  std::int64_t before = now();
  Json l = ops::viewlink(host, both);
  EXPECT_EQ(l["mode"], "url");
  EXPECT_EQ(l["provider_id"], "pa");
  EXPECT_EQ(l["name"], "both.docx");
  EXPECT_EQ(l["ext"], ".docx");
  EXPECT_GE(l["expires_at"].get<std::int64_t>(), before + 1800);
  EXPECT_LE(l["expires_at"].get<std::int64_t>(), now() + 1800);
  std::string url = l["url"];
  EXPECT_NE(url.find("X-Amz-Expires=1800"), std::string::npos) << url;
  net::ClientRequest req;
  req.url = url;
  net::ClientResponse r = net::fetch(req);  // through the verifying gate
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "both bytes");
  // inline plus the docx media type lets the receiver show the document instead of saving it.
  EXPECT_EQ(r.header("Content-Disposition"), "inline");
  EXPECT_EQ(r.header("Content-Type"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");

  // A file with no cloud copy gets no URL, only its local path.
  EXPECT_EQ(ops::viewlink(host, local), (Json{{"mode", "local"}, {"path", local}}));
  // With pa disabled the cloud copy is unusable, so the file still on disk falls back to local
  // mode.
  db->savep({{"id", "pa"}, {"enabled", false}});
  EXPECT_EQ(ops::viewlink(host, both), (Json{{"mode", "local"}, {"path", both}}));
  fs::remove(both);
  // With the disk copy gone and the provider off, nothing is left to link.
  EXPECT_EQ(failure([&] { ops::viewlink(host, both); }), "文件不在本机，也没有可用的云端副本");
}

TEST_F(CloudFiles, DownloadsListsArchivesNewestFirstAndCountsThemAll) {
  // Home points at a folder with no Downloads, so the first call fails.
  rec.home = (dir / "user").string();
  ops::Host host = h();
  EXPECT_EQ(failure([&] { ops::downloads(host); }), "没有找到下载目录");

  fs::path d = dir / "user" / "Downloads";
  std::int64_t bytes = 0;
  // 203 archives alternating .TAR.GZ for even i and .zip for odd i, each i+1 bytes with mtime
  // 1600000000+i, so p202 is newest and the sizes sum to 203*204/2 = 20706.
  for (int i = 0; i < 203; ++i) {
    std::string name = "p" + std::to_string(i) + (i % 2 ? ".zip" : ".TAR.GZ");
    write_file(d / name, std::string(i + 1, 'z'));
    ops::disk::set_times((d / name).string(), 1600000000 + i);
    bytes += i + 1;
  }
  // None of these count: a non-archive, a folder with an archive's name and a link to p1.zip.
  write_file(d / "notes.txt", "not an archive");
  fs::create_directories(d / "folder.zip");
  fs::create_symlink(d / "p1.zip", d / "link.zip");
  // p202 is indexed and archived with a cloud key; p201 is indexed with no cloud copy.
  db->put({Json{{"path", (d / "p202.TAR.GZ").string()}, {"size", 203}}});
  db->cloud((d / "p202.TAR.GZ").string(), "pa", "k/p202", "", 0, true);
  db->put({Json{{"path", (d / "p201.zip").string()}, {"size", 202}}});

  Json r = ops::downloads(host);
  EXPECT_EQ(r["path"], d.string());
  // total and bytes cover all 203 archives even though the list stops at 200.
  EXPECT_EQ(r["total"], 203);
  EXPECT_EQ(r["bytes"], bytes);
  ASSERT_EQ(r["archives"].size(), 200u);
  Json first = r["archives"][0];
  EXPECT_EQ(first["name"], "p202.TAR.GZ");
  EXPECT_EQ(first["path"], (d / "p202.TAR.GZ").string());
  // Only the last suffix counts, lowered: .TAR.GZ gives .gz.
  EXPECT_EQ(first["ext"], ".gz");
  EXPECT_EQ(first["size"], 203);
  EXPECT_EQ(first["size_h"], "203 B");
  EXPECT_EQ(first["mtime"], 1600000202);
  EXPECT_EQ(first["indexed"], true);
  EXPECT_EQ(first["has_cloud"], true);
  EXPECT_EQ(first["archived"], true);
  Json second = r["archives"][1];
  EXPECT_EQ(second["indexed"], true);
  EXPECT_EQ(second["has_cloud"], false);
  EXPECT_EQ(r["archives"][2]["indexed"], false);
  // Newest first and capped at 200, so entry 199 is p(202 - 199) = p3 and p0 to p2 are left out.
  EXPECT_EQ(r["archives"][199]["name"], "p3.zip");
}

// A link to a regular file is that file for everything that only reads it: open,
// preview, the view link and an edit in place, as fetch and share already take it.
TEST_F(CloudFiles, ALinkToARegularFileCountsAsThatFile) {
  std::string target = file("real/报告.docx", "document");
  std::string link = root() + "/link.docx";
  fs::create_symlink(target, link);
  ops::Host host = h();

  // The link's own path comes back, not its target's.
  EXPECT_EQ(ops::openable(host, link), link);
  Json pv = ops::preview(host, link);
  EXPECT_EQ(pv["file"], link);
  EXPECT_EQ(pv["source"], "local");
  // 8 is the length of "document", read through the link.
  EXPECT_EQ(pv["size"], 8);
  EXPECT_EQ(ops::viewlink(host, link), (Json{{"mode", "local"}, {"path", link}}));

  Json ed = ops::editfile(host, link);
  EXPECT_EQ(ed["path"], link);
  EXPECT_EQ(ed["source"], "local");
  EXPECT_EQ(ed["size"], 8);
  // The editor is asked to open the link itself.
  EXPECT_EQ(rec.opened(), (std::vector<std::string>{link}));
  write_file(target, "document, edited");
  // changed but not uploaded, since the file was never archived; 16 is the length of "document,
  // edited".
  Json sv = ops::saveedit(host, link);
  EXPECT_EQ(sv["changed"], true);
  EXPECT_EQ(sv["uploaded"], false);
  EXPECT_EQ(sv["size"], 16);
  EXPECT_TRUE(fs::is_symlink(link));  // the link stays a link
  EXPECT_EQ(read_file(target), "document, edited");

  // A link to a folder or to nothing is no file.
  fs::create_directory_symlink(root() + "/real", root() + "/dir.docx");
  fs::create_symlink(root() + "/nowhere.docx", root() + "/dangling.docx");
  for (const char* name : {"/dir.docx", "/dangling.docx"}) {
    // Neither a folder link nor a dangling link is found locally or in the index.
    EXPECT_EQ(failure([&] { ops::openable(host, root() + name); }), "本地与云端索引中都没有该文件")
        << name;
    EXPECT_EQ(failure([&] { ops::viewlink(host, root() + name); }),
              "文件不在本机，也没有可用的云端副本")
        << name;
  }
}

TEST_F(CloudFiles, RevealShowsTheNearestFolderThroughTheSystemsOwnFileManager) {
  FakeWindows win;
  win.script({"C:\\Windows\\explorer.exe", "C:\\Users\\u"}, FakeWindows::Reply(1));
  // The fake Windows takes rec's place, so reveal works with backslash paths and launches
  // explorer.
  ops::Host host{*db, win, [this] { return api; }, [this] { return config; },
                 [this] { return roots; }};
  // Nothing of these exists here, so each shows the nearest folder above.
  EXPECT_EQ(ops::reveal(host, "C:\\Users\\u\\gone\\a.docx")["path"], "C:\\Users\\u");
  // One launch only, with explorer and the folder as argv, and not waited on.
  ASSERT_EQ(win.calls().size(), 1u);
  EXPECT_EQ(win.calls()[0].argv,
            (std::vector<std::string>{"C:\\Windows\\explorer.exe", "C:\\Users\\u"}));
  EXPECT_FALSE(win.calls()[0].wait);
  // A file manager that cannot start fails with the system's error, not one of ours
  // (the frame answers it as the system's failure).
  win.script({"C:\\Windows\\explorer.exe", "C:\\Data"},
             FakeWindows::Reply::fails_to_start(FakeWindows::kNotFound));
  // Our own AgentError counts as a failure here; only the system's runtime_error, carrying its
  // text, passes.
  try {
    ops::reveal(host, "C:\\Data\\sub\\gone.txt");
    ADD_FAILURE() << "no error";
  } catch (const AgentError& e) {
    ADD_FAILURE() << "our own refusal: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), FakeWindows::kNotFound);
  }
  // With no Windows directory explorer cannot be found, and reveal refuses with its own message.
  win.set_windows_dir("");
  EXPECT_EQ(failure([&] { ops::reveal(host, "C:\\x\\y.txt"); }), "无法打开文件管理器");

  // The real system: a missing file shows its folder through the default application.
  std::string f = file("sub/there.txt", "t");
  ops::Host posix = h();
  // A missing file, an existing file and the folder itself all resolve to the same folder, and
  // each reveal opens it once.
  EXPECT_EQ(ops::reveal(posix, root() + "/sub/missing.txt")["path"], root() + "/sub");
  EXPECT_EQ(ops::reveal(posix, f)["path"], root() + "/sub");
  EXPECT_EQ(ops::reveal(posix, root() + "/sub")["path"], root() + "/sub");
  EXPECT_EQ(rec.opened(),
            (std::vector<std::string>{root() + "/sub", root() + "/sub", root() + "/sub"}));
}

}  // namespace
}  // namespace mw::test
