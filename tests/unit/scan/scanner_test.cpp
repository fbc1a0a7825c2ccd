// The scan on a real folder tree: what the walk records and leaves out, batches and
// the service sync against the fake service, the end-of-scan cleanup and keys, and
// scans that meet a changing disk or each other.
#include "scan/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "support/fake_service.h"
#include "support/tempdir.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace mw;
using test::write_file;

namespace {

void set_mtime(const fs::path& p, std::int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  // AT_SYMLINK_NOFOLLOW sets the times of a link itself rather than its target. Access and
  // modification both get t, with zero nanoseconds.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The last `n` code points of a UTF-8 text.
std::string last_chars(const std::string& s, std::size_t n) {
  std::vector<std::string> cps;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    cps.push_back(s.substr(i, j - i));
    i = j;
  }
  std::string out;
  // The loop starts n code points from the end, or at 0 when the text is shorter, in which case
  // the whole text is returned.
  for (std::size_t k = cps.size() > n ? cps.size() - n : 0; k < cps.size(); ++k) out += cps[k];
  return out;
}

class Scanner : public ::testing::Test {
 protected:
  void SetUp() override {
    DBOptions o;
    // Identity protect and unprotect make stored values read back exactly as written.
    o.protect = [](const std::string& s) { return s; };
    o.unprotect = [](const std::string& s) { return s; };
    db = std::make_unique<DB>(dir / "index.db", o);
    env.db = db.get();
    env.sys = &sys_default();
    // Each request for a client is counted under the mutex. The 1-based count goes to on_api, so a
    // test can script the fake service just before a given call. The same client is returned every
    // time.
    env.api = [this] {
      std::lock_guard<std::mutex> g(mu);
      ++api_calls;
      if (on_api) on_api(api_calls);
      return client;
    };
    // config hands out a copy, while update_config edits cfg in place. After run, tests read cfg
    // to see what the scan recorded.
    env.config = [this] {
      std::lock_guard<std::mutex> g(mu);
      return cfg;
    };
    env.update_config = [this](const std::function<void(Json&)>& fn) {
      std::lock_guard<std::mutex> g(mu);
      fn(cfg);
    };
  }

  Json run(const Json& opts) { return scan::run(env, job, opts); }

  // path -> row, for every row of the index.
  std::map<std::string, Json> rows() {
    std::map<std::string, Json> out;
    // Keying by path in a std::map gives the rows sorted by path, which is why tests compare
    // ordered path lists.
    for (auto& r : db->q("SELECT * FROM files")) out[r["path"].get<std::string>()] = r;
    return out;
  }

  // Logs in to the fake service and makes the scan use that account.
  void log_in() {
    svc = std::make_unique<test::FakeService>();
    // The first client logs in without a token to obtain one. The client the scan uses then
    // carries that token and the same device id.
    remote::Api c(svc->url(), "", "pc0123456789abcdef");
    c.login("u@x", "pw", Json{{"id", "pc0123456789abcdef"}, {"name", "t"}, {"type", "pc"}, {"os", "Linux"}});
    client = std::make_shared<remote::Api>(svc->url(), c.token, "pc0123456789abcdef");
  }
  int requests(const std::string& path) {
    int n = 0;
    for (auto& r : svc->requests())
      if (r["path"] == path) ++n;
    return n;
  }

  test::TempDir dir;
  test::ScopedEnv home{"MW_HOME", (dir / "data").c_str()};  // the log goes there
  fs::path root = dir / "root";
  std::unique_ptr<DB> db;
  std::mutex mu;
  Json cfg = Json::object();
  // Without log_in the scan gets this default-built client. The first test shows such a scan ends
  // with server_synced false and no sync_error.
  std::shared_ptr<remote::Api> client = std::make_shared<remote::Api>();
  int api_calls = 0;
  std::function<void(int)> on_api;
  std::unique_ptr<test::FakeService> svc;
  scan::Env env;
  Job job{"job1", "scan"};
};

}  // namespace

TEST_F(Scanner, RecordsWhatTheRulesKeep) {
  write_file(root / "a.pdf", "12345");
  write_file(root / "UPPER.PDF", "1");
  write_file(root / ".notes.pdf", "12");
  write_file(root / "archive.tar.gz", "123");  // archives are always scanned
  write_file(root / "b.txt", "x");
  write_file(root / "secret.pdf", "x");
  write_file(root / "docs/c.pdf", "1234567");
  write_file(root / "docs/deeper/WINDOWS/x.pdf", "x");
  write_file(root / "docs/deeper/AppData/y.pdf", "x");
  write_file(root / "node_modules/pkg/z.pdf", "x");
  write_file(root / ".vscode/v.pdf", "x");
  write_file(root / "private/p.pdf", "x");
  fs::create_directories(root / "v1.2");
  fs::create_directory_symlink(root / "docs", root / "link_dir");
  fs::create_symlink(root / "docs/c.pdf", root / "link.pdf");
  fs::create_symlink(root / "nowhere.pdf", root / "broken.pdf");
  ASSERT_EQ(mkfifo((root / "fifo.pdf").c_str(), 0600), 0);
  write_file(root / std::string("bad\xff\xfe.pdf"), "x");
  set_mtime(root / "docs/c.pdf", 1000000000);
  set_mtime(root / "docs", 1100000000);
  cfg = {{"roots", {root.string()}},
         {"skip_paths", {(root / "private").string(), {{"path", (root / "secret.pdf").string()}}}},
         {"last_sync_error", "old"}};

  std::int64_t before = now();
  Json res = run(Json{{"exts", {"PDF"}}});

  std::string r = root.string();
  std::map<std::string, Json> got = rows();
  std::vector<std::string> paths;
  for (auto& [p, row] : got) paths.push_back(p);
  // .notes.pdf is kept although hidden, and UPPER.PDF is matched by its lowered extension. The
  // folder link, broken link and pipe are absent, while the file link and the folder v1.2 are
  // present.
  EXPECT_EQ(paths, (std::vector<std::string>{r + "/.notes.pdf", r + "/UPPER.PDF", r + "/a.pdf", r + "/archive.tar.gz",
                                             r + "/docs", r + "/docs/c.pdf", r + "/docs/deeper", r + "/link.pdf",
                                             r + "/v1.2"}));
  // Skipped: b.txt, secret.pdf, node_modules, .vscode, private, link_dir, the name that
  // is not UTF-8, WINDOWS and AppData. The broken link and the pipe are not counted.
  EXPECT_EQ(res["dirs"], 3);
  EXPECT_EQ(res["files"], 6);
  EXPECT_EQ(res["skip"], 9);
  EXPECT_EQ(res["bytes"], 5 + 1 + 2 + 3 + 7 + 7);
  // Without log_in nothing is pushed, so there are no server entries and no sync error.
  EXPECT_EQ(res["server_entries"], 0);
  EXPECT_EQ(res["roots"], (Json{{{"path", r}, {"label", "root"}}}));
  EXPECT_EQ(res["server_synced"], false);
  EXPECT_FALSE(res.contains("sync_error"));

  Json link = got[r + "/link.pdf"];  // a link to a file carries its target's size and time
  EXPECT_EQ(link["size"], 7);
  EXPECT_EQ(link["mtime"], 1000000000);
  Json docs = got[r + "/docs"];
  EXPECT_EQ(docs["is_dir"], 1);
  EXPECT_EQ(docs["kind"], "dir");
  EXPECT_EQ(docs["ext"], "");
  EXPECT_EQ(docs["size"], 0);
  EXPECT_EQ(docs["mtime"], 1100000000);
  EXPECT_EQ(docs["parent"], r);
  EXPECT_EQ(got[r + "/v1.2"]["ext"], "");
  Json gz = got[r + "/archive.tar.gz"];
  EXPECT_EQ(gz["ext"], ".gz");
  EXPECT_EQ(gz["kind"], "archive");
  EXPECT_EQ(got[r + "/UPPER.PDF"]["ext"], ".pdf");
  EXPECT_EQ(got[r + "/UPPER.PDF"]["kind"], "pdf");
  EXPECT_EQ(got[r + "/docs/c.pdf"]["parent"], r + "/docs");
  EXPECT_EQ(got[r + "/docs/c.pdf"]["name"], "c.pdf");
  std::string sid = got[r + "/a.pdf"]["scan_id"];
  // Every row carries the same 24-hex-digit scan id.
  EXPECT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{24}")));
  for (auto& [p, row] : got) EXPECT_EQ(row["scan_id"], sid) << p;

  // After the scan, last_scan is no earlier than the start, last_roots equals the reported roots,
  // and the old last_sync_error is cleared.
  EXPECT_GE(cfg["last_scan"].get<std::int64_t>(), before);
  EXPECT_EQ(cfg["last_roots"], res["roots"]);
  EXPECT_EQ(cfg["last_sync_error"], "");
}

TEST_F(Scanner, ChineseNamesKeepTheirText) {
  // Names beyond ASCII reach the index byte for byte, with their extension and kind.
  fs::path cn = fs_path(utf8(root) + "/资料 张伟");
  write_file(cn / fs_path("年度报告.PDF"), "123");
  write_file(cn / fs_path("照片/旅行 ΣΑΣ.zip"), "12345");
  write_file(cn / fs_path("说明.txt"), "x");  // not a chosen extension
  set_mtime(cn / fs_path("年度报告.PDF"), 1200000000);
  cfg = {{"roots", {utf8(cn)}}};

  Json res = run(Json{{"exts", {".pdf"}}});

  std::string r = utf8(cn);
  std::map<std::string, Json> got = rows();
  std::vector<std::string> paths;
  for (auto& [p, row] : got) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{r + "/年度报告.PDF", r + "/照片", r + "/照片/旅行 ΣΑΣ.zip"}));
  // The root's label is its last path component, kept in Chinese.
  EXPECT_EQ(res["roots"], (Json{{{"path", r}, {"label", "资料 张伟"}}}));
  Json pdf = got[r + "/年度报告.PDF"];
  EXPECT_EQ(pdf["name"], "年度报告.PDF");
  EXPECT_EQ(pdf["ext"], ".pdf");
  EXPECT_EQ(pdf["kind"], "pdf");
  EXPECT_EQ(pdf["size"], 3);
  EXPECT_EQ(pdf["mtime"], 1200000000);
  EXPECT_EQ(got[r + "/照片/旅行 ΣΑΣ.zip"]["parent"], r + "/照片");
  EXPECT_EQ(got[r + "/照片/旅行 ΣΑΣ.zip"]["kind"], "archive");
  // The only skip is 说明.txt. The folder 照片 is kept, and the .zip is kept as an archive.
  EXPECT_EQ(res["skip"], 1);
}

TEST_F(Scanner, RefusesWhenNothingIsLeftToScan) {
  fs::create_directories(root / "a");
  struct Case {
    Json cfg, opts;
    std::string error;
  };
  // The four cases are no roots at all, a configured root that does not exist, a configured root
  // under a skip path, and a request root under a configured skip path.
  std::vector<Case> cases = {
      {Json::object(), Json::object(), "没有可扫描的目录，请先添加目录"},
      {Json{{"roots", {(dir / "gone").string()}}}, Json(), "没有可扫描的目录，请先添加目录"},
      {Json{{"roots", {(root / "a").string()}}, {"skip_paths", {root.string()}}}, Json::object(),
       "所选目录都在免扫路径中，请先调整设置里的免扫路径"},
      {Json{{"skip_paths", {(root / "a").string()}}}, Json{{"roots", {(root / "a").string()}}},
       "所选目录都在免扫路径中，请先调整设置里的免扫路径"},
  };
  for (auto& c : cases) {
    cfg = c.cfg;
    try {
      run(c.opts);
      ADD_FAILURE() << "no error for " << c.cfg.dump();
    } catch (const AgentError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // A refused scan must not record last_scan, and it must write no rows.
    EXPECT_FALSE(cfg.contains("last_scan"));
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(Scanner, RowsOutsideTheScanGoUnlessTheyHaveACloudCopy) {
  write_file(root / "A/a.pdf", "a");
  write_file(root / "B/b1.pdf", "b");
  write_file(root / "B/b2.pdf", "b");
  write_file(root / "B/sub/b3.pdf", "b");
  run(Json{{"roots", {(root / "B").string()}}});
  ASSERT_EQ(rows().size(), 4u);
  // This marks b2.pdf as having a cloud copy. Below, the arguments read back as object_key and
  // archived = 1.
  db->cloud((root / "B/b2.pdf").string(), "pv1", "_marrowick/k2", "", 0, true);

  // A rescan of a migrated file refreshes its local facts and keeps its cloud state.
  write_file(root / "B/b2.pdf", "longer");
  run(Json{{"roots", {(root / "B").string()}}});
  Json b2 = rows()[(root / "B/b2.pdf").string()];
  EXPECT_EQ(b2["size"], 6);
  EXPECT_EQ(b2["object_key"], "_marrowick/k2");
  EXPECT_EQ(b2["archived"], 1);

  // Scanning only A drops B's rows, except b2.pdf, which has a cloud copy.
  run(Json{{"roots", {(root / "A").string()}}});
  std::vector<std::string> paths;
  for (auto& [p, row] : rows()) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{(root / "A/a.pdf").string(), (root / "B/b2.pdf").string()}));
}

TEST_F(Scanner, SameBatchesGoToTheIndexAndTheService) {
  log_in();
  for (int i = 0; i < 1000; ++i) write_file(root / "big" / ("f" + std::to_string(i) + ".mp3"), "abc");
  for (auto n : {"x.pdf", "y.pdf", "z.txt"}) write_file(root / n, "x");
  cfg = {{"roots", {{{"path", root.string()}, {"label", "根"}}}}};

  Json res = run(Json::object());
  EXPECT_EQ(res["files"], 1002);
  // With no extensions requested, the 1000 .mp3 files and two .pdf files are kept but z.txt is
  // not. That gives 1002 files, plus the folder big, for 1003 entries.
  EXPECT_EQ(res["server_entries"], 1003);
  EXPECT_EQ(res["server_synced"], true);
  EXPECT_FALSE(res.contains("sync_error"));

  // One begin, one push holding the whole first batch (the root's three entries and
  // the folder of 1000 files), no push for the empty last flush, one finish.
  EXPECT_EQ(requests("/api/sync/begin"), 1);
  EXPECT_EQ(requests("/api/sync/entries"), 1);
  EXPECT_EQ(requests("/api/sync/finish"), 1);
  Json syncs = svc->state()["syncs"];
  ASSERT_EQ(syncs.size(), 1u);
  std::string sid = syncs.begin().key();
  Json s = syncs.begin().value();
  EXPECT_EQ(s["finished"], true);
  EXPECT_EQ(s["roots"], (Json{{{"path", root.string()}, {"label", "根"}}}));
  ASSERT_EQ(s["entries"].size(), 1003u);

  // The index shares the service's sync id and holds the same entries.
  std::map<std::string, Json> got = rows();
  ASSERT_EQ(got.size(), 1003u);
  for (const Json& e : s["entries"]) {
    std::vector<std::string> keys;
    for (auto& [k, v] : e.items()) keys.push_back(k);
    // Each pushed entry carries exactly these fields in this order. It must also agree with its
    // index row on size, kind and folder flag.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "parent", "name", "is_dir", "size", "ext", "kind", "mtime"}));
    Json row = got[e["path"].get<std::string>()];
    EXPECT_EQ(row["scan_id"], sid);
    EXPECT_EQ(row["size"], e["size"]);
    EXPECT_EQ(row["kind"], e["kind"]);
    // The index stores is_dir as 1, while the service receives a bool.
    EXPECT_EQ(row["is_dir"] == 1, e["is_dir"].get<bool>());
  }
  EXPECT_EQ(cfg["last_sync_error"], "");
}

TEST_F(Scanner, FailedSecondPushKeepsTheFirstAndSkipsFinish) {
  log_in();
  // root -> one (450 files) -> two (5 files): the first flush comes after "one", the
  // second at the end.
  for (int i = 0; i < 450; ++i) write_file(root / "one" / ("f" + std::to_string(i) + ".pdf"), "x");
  for (int i = 0; i < 5; ++i) write_file(root / "one/two" / ("g" + std::to_string(i) + ".pdf"), "x");
  cfg = {{"roots", {root.string()}}};
  // Calls to the client: begin, first push, second push.
  on_api = [this](int n) {
    // The third client request is the second push, so only that push gets the scripted 500.
    if (n == 3)
      svc->script(Json{{"method", "POST"}, {"path", "/api/sync/entries"}, {"status", 500},
                       {"json", {{"ok", false}, {"error", "同步服务繁忙"}}}});
  };

  Json res = run(Json::object());
  EXPECT_EQ(res["sync_error"], "同步服务繁忙");
  EXPECT_EQ(res["server_synced"], false);
  // The first push held 452 entries: the folder one, its 450 files and the folder two. The second
  // push failed with two's five files.
  EXPECT_EQ(res["server_entries"], 452);
  EXPECT_EQ(requests("/api/sync/finish"), 0);
  Json s = svc->state()["syncs"].begin().value();
  EXPECT_EQ(s["entries"].size(), 452u);
  EXPECT_EQ(s["finished"], false);
  EXPECT_EQ(rows().size(), 457u);  // the index is complete all the same
  EXPECT_EQ(cfg["last_sync_error"], "同步服务繁忙");
  EXPECT_EQ(job.get().message, "本地已索引，服务器同步异常：同步服务繁忙");
}

TEST_F(Scanner, FailedBeginLeavesTheScanLocal) {
  log_in();
  write_file(root / "a.pdf", "x");
  cfg = {{"roots", {root.string()}}};
  svc->script(Json{{"path", "/api/sync/begin"}, {"status", 503}, {"json", {{"ok", false}, {"error", "维护中"}}}});
  std::string first_message;
  // on_folder fires as folders are reached, so the first message captured is the one shown during
  // the walk after begin failed.
  env.on_folder = [&](const std::string&) {
    if (first_message.empty()) first_message = job.get().message;
  };
  Json res = run(Json::object());
  EXPECT_EQ(first_message, "本地扫描中；服务器同步暂不可用：维护中");
  EXPECT_EQ(res["server_synced"], false);
  // A failed begin does not count as a sync error, and last_sync_error stays empty.
  EXPECT_FALSE(res.contains("sync_error"));
  EXPECT_EQ(requests("/api/sync/entries"), 0);
  EXPECT_EQ(requests("/api/sync/finish"), 0);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(cfg["last_sync_error"], "");
}

TEST_F(Scanner, DiskChangingMidScan) {
  write_file(root / "A/a.pdf", "x");
  write_file(root / "A/sub/s.pdf", "x");
  write_file(root / "B/b.pdf", "x");
  cfg = {{"roots", {(root / "A").string(), (root / "B").string()}}};
  env.on_folder = [&](const std::string& d) {
    // B is removed while A is walked, so B is gone by its turn. A/sub had already been listed
    // under A, so its row remains while s.pdf is never read.
    if (d == (root / "A").string()) fs::remove_all(root / "B");          // a root vanishes before its turn
    if (d == (root / "A/sub").string()) fs::remove_all(root / "A/sub");  // a listed folder vanishes
  };
  Json res = run(Json::object());
  std::vector<std::string> paths;
  for (auto& [p, row] : rows()) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{(root / "A/a.pdf").string(), (root / "A/sub").string()}));
  // Both roots are still reported even though B vanished.
  EXPECT_EQ(res["roots"].size(), 2u);
  EXPECT_EQ(res["files"], 1);
}

TEST_F(Scanner, UnreadableFolderIsPassedOver) {
  // The root user reads every folder whatever its permissions, so the case cannot arise.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  write_file(root / "open/a.pdf", "x");
  write_file(root / "closed/b.pdf", "x");
  fs::permissions(root / "closed", fs::perms::none);
  cfg = {{"roots", {root.string()}}};
  Json res = run(Json::object());
  // Permissions are restored before the checks so the temporary folder can be removed. The
  // unreadable folder still counts among the two folders, but its file does not.
  fs::permissions(root / "closed", fs::perms::owner_all);
  EXPECT_EQ(res["dirs"], 2);
  EXPECT_EQ(res["files"], 1);
}

TEST_F(Scanner, ProgressAtMostEveryEightTenthsOfASecond) {
  // A root path longer than 80 characters: the message names its last 80.
  fs::path deep = root / std::string(30, 'a') / "很长的中文目录名称很长的中文目录名称很长的中文目录名称" / std::string(40, 'b');
  fs::path p = deep;
  for (int i = 0; i < 10; ++i) {
    p /= "d" + std::to_string(i);
    write_file(p / "f.pdf", "x");
  }
  cfg = {{"roots", {deep.string()}}};
  std::vector<std::string> seen;
  Json first_result;
  env.on_folder = [&](const std::string&) {
    JobRecord rec = job.get();
    if (!rec.message.empty() && (seen.empty() || seen.back() != rec.message)) {
      if (seen.empty()) first_result = rec.result;
      seen.push_back(rec.message);
    }
    // A 150 ms sleep per folder stretches the walk over about 1.65 s, enough for several possible
    // reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  auto t0 = std::chrono::steady_clock::now();
  run(Json::object());
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  ASSERT_FALSE(seen.empty());
  // The first report comes after the root folder: one sub-folder, no file yet.
  EXPECT_EQ(seen[0], "扫描 1 个目录 / 0 个文件，当前：" + last_chars(deep.string(), 80));
  EXPECT_EQ(first_result, (Json{{"dirs", 1}, {"files", 0}, {"skip", 0}, {"bytes", 0}, {"server_entries", 0}}));
  // There can be at most one report plus one per 0.8 s elapsed. For example, 1.7 s allows 1 + 2 =
  // 3 messages.
  EXPECT_LE(seen.size(), 1 + static_cast<std::size_t>(elapsed / 0.8));
}

TEST_F(Scanner, ConcurrentScansLeaveOneConsistentIndex) {
  for (int i = 0; i < 6; ++i) write_file(root / "A" / ("a" + std::to_string(i)) / "f.pdf", "x");
  for (int i = 0; i < 6; ++i) write_file(root / "B" / ("b" + std::to_string(i)) / "g.pdf", "x");
  // The short sleep per folder lets the two scans interleave.
  env.on_folder = [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  Job j2{"job2", "scan"};
  Json ra, rb;
  std::thread ta([&] { ra = scan::run(env, job, Json{{"roots", {(root / "A").string()}}}); });
  std::thread tb([&] { rb = scan::run(env, j2, Json{{"roots", {(root / "B").string()}}}); });
  ta.join();
  tb.join();
  // Whichever scan ended last owns the whole index: all of its tree, nothing else.
  std::string last = cfg["last_roots"][0]["path"];
  Json& res = last == (root / "A").string() ? ra : rb;
  std::map<std::string, Json> got = rows();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(res["dirs"].get<int>() + res["files"].get<int>()));
  // 12 is the six folders and six files of one tree.
  EXPECT_EQ(got.size(), 12u);
  std::string sid = got.begin()->second["scan_id"];
  for (auto& [p, row] : got) {
    // rfind with position 0 tests for a prefix, so every row must lie under the winning root.
    EXPECT_EQ(p.rfind(last + "/", 0), 0u) << p;
    EXPECT_EQ(row["scan_id"], sid);
  }
}

TEST_F(Scanner, IndexFailures) {
  for (int i = 0; i < 450; ++i) write_file(root / "A" / ("f" + std::to_string(i) + ".pdf"), "x");
  write_file(root / "A/poison.pdf", "x");
  write_file(root / "B/b.pdf", "x");
  write_file(root / "old/o.pdf", "x");
  run(Json{{"roots", {(root / "old").string()}}});
  std::int64_t last_scan = cfg["last_scan"];
  // last_scan is moved back by 100 so any write by the failing scan would be visible.
  cfg["last_scan"] = last_scan - 100;
  cfg["roots"] = {(root / "A").string(), (root / "B").string()};
  // The trigger aborts every insert of a row named poison.pdf, which makes the batch holding it
  // fail.
  db->x("CREATE TRIGGER poison BEFORE INSERT ON files WHEN NEW.name = 'poison.pdf' "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");

  // The index keeps failing: the job fails with the index's message, nothing is
  // cleaned up and the end of the scan is not recorded.
  try {
    run(Json::object());
    ADD_FAILURE() << "the scan did not fail";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("disk says no"), std::string::npos) << e.what();
  }
  EXPECT_EQ(cfg["last_scan"], last_scan - 100);
  // The failed scan removed nothing, so the old root's row is still there.
  EXPECT_TRUE(rows().count((root / "old/o.pdf").string()));

  // A failure that passes: the batch that failed is written with a later one.
  env.on_folder = [&](const std::string& d) {
    // Dropping the trigger when B is reached lets the retried batch through. That gives 450 files
    // plus poison.pdf plus b.pdf, 452 in all, and the old row is then cleaned away.
    if (d == (root / "B").string()) db->x("DROP TRIGGER IF EXISTS poison");
  };
  Json res = run(Json::object());
  EXPECT_EQ(res["files"], 452);
  std::map<std::string, Json> got = rows();
  EXPECT_EQ(got.size(), 452u);
  EXPECT_TRUE(got.count((root / "A/poison.pdf").string()));
  EXPECT_FALSE(got.count((root / "old/o.pdf").string()));
}
