// The core endpoints as the desktop UI uses them: configuration with its validation,
// the folder browser, file listings and logs.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "localdb/db.h"
#include "support/agent_proc.h"
#include "support/tempdir.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

// A fixture that starts one agent per test with its data under dir/data and stops it with SIGTERM
// afterwards, expecting exit 0. post and get send the token and return the parsed body, with the
// HTTP status through an optional pointer.
class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    a = start_agent((dir / "data").string());
    ASSERT_GT(a.port, 0);
  }
  void TearDown() override {
    a.proc->signal(SIGTERM);
    EXPECT_EQ(a.proc->wait(10), 0);
  }
  Json post(const std::string& route, const Json& body, int* status = nullptr) {
    auto r = call(a.port, "POST", route, a.token, dump(body));
    if (status) *status = r.status;
    return parse_json(r.body);
  }
  Json get(const std::string& target, int* status = nullptr) {
    auto r = call(a.port, "GET", target, a.token);
    if (status) *status = r.status;
    return parse_json(r.body);
  }
  // Creates a folder in the temp dir (outside data) and returns its absolute path, for use as a
  // root or skip path.
  std::string folder(const std::string& rel) {
    fs::create_directories(dir / rel);
    return (dir / rel).string();
  }
  // Index rows written from outside the agent, as a scan would leave them.
  void index(const std::vector<Json>& items) {
    // Opens index.db directly while the agent runs, and closes it before returning so the handle
    // does not outlive the call.
    DB db(dir / "data" / "index.db");
    db.put(items);
    db.close();
  }

  TempDir dir;
  Running a;
};

// Builds one index row: parent and name come from the path; kind is dir for folders, pdf for .pdf,
// otherwise other; mtime is fixed. For /r/a.pdf that gives parent /r, name a.pdf, ext .pdf, kind
// pdf.
Json item(const std::string& path, bool is_dir, std::int64_t size = 10) {
  fs::path p(path);
  std::string ext = p.extension().string();
  return Json{{"path", path}, {"parent", p.parent_path().string()}, {"name", p.filename().string()},
              {"is_dir", is_dir}, {"size", size}, {"ext", ext},
              {"kind", is_dir ? "dir" : (ext == ".pdf" ? "pdf" : "other")}, {"mtime", 1700000000}};
}

}  // namespace

TEST_F(Core, ConfigurationIsValidatedWholeOrNotAtAll) {
  std::string docs = folder("Docs"), music = folder("music"), upper = folder("MUSIC");
  // Both answers carry an ok flag, removed before comparing so that only the configuration fields
  // count.
  Json base = get("/api/config");
  Json same = post("/api/config", Json::object());
  same.erase("ok");
  base.erase("ok");
  EXPECT_EQ(same, base) << "an empty body changes nothing";

  Json c = post("/api/config", {{"roots", Json{Json{{"path", docs}, {"label", ""}},
                                               Json{{"path", music + "/"}, {"label", "???"}},
                                               Json{{"path", upper}, {"label", " 我的 歌 "}},
                                               docs,  // duplicate of the first
                                               Json{{"path", nullptr}}, "/"}}});
  ASSERT_TRUE(c["ok"].get<bool>()) << c.dump();
  EXPECT_EQ(c["roots"], (Json{Json{{"path", docs}, {"label", "Docs"}}, Json{{"path", music}, {"label", "music"}},
                              Json{{"path", upper}, {"label", "我的 歌"}}, Json{{"path", "/"}, {"label", "/"}}}));

  int status = 0;
  // A valid roots list with a disk root among the skip paths: nothing is saved.
  Json e = post("/api/config", {{"roots", Json{docs}}, {"skip_paths", Json{"/"}}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(e["error"], "不能把磁盘根目录设为免扫，请选择具体目录");
  // Still 4 roots: the refused body saved nothing, roots included.
  EXPECT_EQ(get("/api/config")["roots"].size(), 4u);

  struct Bad {
    Json body;
    std::string error;
  };
  // Each body must be refused with 400 and its own message. The cases are wrong types, 61 roots, a
  // missing folder in roots or in skip paths, and paths that carry a NUL.
  std::vector<Bad> bad = {
      {{{"roots", Json::array()}, {"exts", "pdf"}}, "扩展名列表无效"},
      {{{"roots", "x"}}, "目录列表无效"},
      {{{"roots", Json(std::vector<std::string>(61, docs))}}, "目录列表无效"},
      {{{"roots", Json{(dir / "gone").string()}}}, "目录不存在：" + (dir / "gone").string()},
      {{{"skip_paths", Json{(dir / "gone").string()}}}, "免扫路径不存在：" + (dir / "gone").string()},
      {{{"skip_paths", 5}}, "免扫路径列表无效"},
      // The system would stop reading at the NUL and check the folder before it.
      {{{"roots", Json{docs + std::string("\0/x", 3)}}}, "目录列表无效"},
      {{{"skip_paths", Json{Json{{"path", docs + std::string("\0", 1)}}}}}, "免扫路径列表无效"},
  };
  for (auto& b : bad) {
    Json r = post("/api/config", b.body, &status);
    EXPECT_EQ(status, 400) << b.body.dump();
    EXPECT_EQ(r["error"], b.error);
  }
  // None of the refusals touched the saved roots.
  EXPECT_EQ(get("/api/config")["roots"].size(), 4u);

  // One body mixing accepted and ignored values. Null roots clear the list. docs/../Docs names the
  // same folder as docs, so it is dropped as a duplicate. Exts are lower-cased, trimmed and
  // dotted, with tar.gz, "a b" and the empty entry dropped. The string false leaves drive_auto
  // true. A blank device_name keeps the old name. 0 sets quick_notify to false.
  c = post("/api/config", {{"roots", nullptr},
                           {"skip_paths", Json{docs, Json{{"path", docs + "/../Docs"}}}},
                           {"exts", Json{"PDF", " .Mp3 ", "tar.gz", "a b", ""}},
                           {"drive_auto", "false"},
                           {"device_name", "   "},
                           {"quick_link_provider", "  pv1  "},
                           {"quick_notify", 0}});
  EXPECT_EQ(c["roots"], Json::array());
  EXPECT_EQ(c["skip_paths"], (Json{Json{{"path", docs}, {"label", "Docs"}}}));
  EXPECT_EQ(c["exts"], (Json{".pdf", ".mp3"}));
  EXPECT_EQ(c["drive_auto"], true);
  EXPECT_EQ(c["device_name"], base["device_name"]);
  EXPECT_EQ(c["quick_link_provider"], "pv1");
  EXPECT_EQ(c["quick_notify"], false);
  // The normalized list is what reaches config.json, not only what the answer shows.
  EXPECT_EQ(load_json(dir / "data" / "config.json")["exts"], (Json{".pdf", ".mp3"}));

  // When every ext entry is invalid, the stored list becomes the default one of 32 entries; the
  // device name is trimmed.
  c = post("/api/config", {{"exts", Json{"a b", "..x", "toolongextension1"}}, {"device_name", " 新名字 "}});
  EXPECT_EQ(c["exts"].size(), 32u) << "only invalid entries store the default list";
  EXPECT_EQ(c["device_name"], "新名字");

  // 2 MiB of junk is refused before anything is saved.
  std::string junk(2 * 1024 * 1024 - 10, 'x');
  // The body is 10 bytes of prefix, 2097142 x's and a 2-byte suffix: 2 MiB plus 2 bytes in total.
  auto r = call(a.port, "POST", "/api/config", a.token, "{\"exts\": \"" + junk + "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse_json(r.body)["error"], "请求体过大") << "the answer must survive the unread body";
  // The name set earlier is still there, so no part of the oversized body was applied.
  EXPECT_EQ(get("/api/config")["device_name"], "新名字");
}

TEST_F(Core, Browse) {
  folder("b/Zeta");
  folder("b/alpha");
  folder("b/.hidden");
  folder("b/$recycle");
  write_file(dir / "b" / "file.txt", "x");
  // The symlink points at a real folder yet is left out of dirs, like .hidden, $recycle and
  // file.txt. The listing sorts by name regardless of case: alpha comes before Zeta.
  fs::create_directory_symlink(dir / "b" / "alpha", dir / "b" / "link");
  std::string b = (dir / "b").string();

  // A path to a file lists the folder that holds it, so both targets give the same answer.
  for (std::string target : {b, b + "/file.txt"}) {
    Json r = get("/api/browse?path=" + net::url_encode(target));
    EXPECT_EQ(r["path"], b);
    EXPECT_EQ(r["parent"], dir.str());
    EXPECT_EQ(r["dirs"], (Json{Json{{"name", "alpha"}, {"path", b + "/alpha"}},
                               Json{{"name", "Zeta"}, {"path", b + "/Zeta"}}}));
    EXPECT_EQ(r["drives"], Json::array());
    EXPECT_EQ(r["sep"], "/");
  }
  // A DELETE on the same route answers like a GET, with the folder path in the body.
  EXPECT_EQ(parse_json(call(a.port, "DELETE", "/api/browse?path=" + b, a.token).body)["path"], b);
  Json root = get("/api/browse?path=/");
  // The filesystem root has no parent, reported as an empty string.
  EXPECT_EQ(root["parent"], "");
  int status = 0;
  Json e = get("/api/browse?path=" + b + "/nothing", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(e["error"], "目录不存在");
  // %00 decodes to a NUL inside the path, which is refused as invalid rather than cut short at the
  // NUL.
  e = get("/api/browse?path=" + b + "%00/alpha", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(e["error"], "路径无效");
}

TEST_F(Core, FileListings) {
  std::string root = folder("r");
  write_file(dir / "r" / "a.pdf", "0123456789");
  // gone.pdf is indexed but never written to disk, so its entry must report exists false.
  std::vector<Json> items = {item(root, true), item(root + "/a.pdf", false), item(root + "/gone.pdf", false),
                             item(root + "/sub", true)};
  // Fifteen report rows let the limit checks tell 10, 15 and the requested values apart.
  for (int i = 0; i < 15; ++i) items.push_back(item(root + "/report" + std::to_string(i) + ".txt", false));
  index(items);
  {
    DB db(dir / "data" / "index.db");
    // Both pdf rows get a cloud record under provider pv1; these two are what kind=cloud returns.
    db.cloud(root + "/gone.pdf", "pv1", "_marrowick/x", "", 0, true);
    db.cloud(root + "/a.pdf", "pv1", "_marrowick/y", "", 0, true);
    db.close();
  }

  // A path to a file returns just that entry, with its folder as parent.
  Json f = get("/api/files?path=" + root + "/a.pdf");
  ASSERT_EQ(f["entries"].size(), 1u);
  Json e = f["entries"][0];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "parent", "name", "is_dir", "size", "ext", "kind",
                                            "provider_id", "provider_label", "has_cloud", "archived", "exists",
                                            "mtime", "size_h"}));
  EXPECT_EQ(e["exists"], true);
  EXPECT_EQ(e["has_cloud"], true);
  // size_h is the human-readable size: 10 bytes gives 10 B.
  EXPECT_EQ(e["size_h"], "10 B");
  EXPECT_EQ(f["parent"], root);

  Json kids = get("/api/files?path=" + root);
  ASSERT_GE(kids["entries"].size(), 3u);
  EXPECT_EQ(kids["entries"][0]["name"], "sub");  // folders first
  for (auto& k : kids["entries"]) {
    if (k["name"] == "gone.pdf") {
      EXPECT_EQ(k["exists"], false);
    }
  }

  EXPECT_EQ(get("/api/files?q=report&limit=5")["entries"].size(), 10u);  // held to 10..300
  // 999 is cut to the maximum, so all 15 report rows come back.
  EXPECT_EQ(get("/api/files?q=report&limit=999")["entries"].size(), 15u);
  Json blank = get("/api/files?q=%20%20");
  EXPECT_TRUE(blank.contains("roots")) << "blanks only fall through to the roots form";
  EXPECT_EQ(get("/api/files?kind=cloud&limit=0")["entries"].size(), 1u);
  EXPECT_EQ(get("/api/files?kind=cloud")["entries"].size(), 2u);
  EXPECT_EQ(get("/api/files?kind=media")["entries"].size(), 2u);
  EXPECT_EQ(get("/api/files?kind=all&status=cloud")["entries"].size(), 2u);
  int status = 0;
  get("/api/files?q=report&limit=abc", &status);
  EXPECT_EQ(status, 500);
}

TEST_F(Core, Logs) {
  {
    DB db(dir / "data" / "index.db");
    // Three log rows written straight into index.db; lg2's detail is text that does not parse as
    // JSON.
    db.log("lg1", "pv1", "archive", 3, Json{{"a", 1}});
    db.log("lg2", "pv1", "archive", 1, "not json {");
    db.log("lg3", "pv2", "restore", 2, Json::object());
    db.close();
  }
  EXPECT_EQ(get("/api/logs?limit=0")["logs"], Json::array());
  // With limit given twice, the answer has 2 rows, not 1.
  EXPECT_EQ(get("/api/logs?limit=1&limit=2")["logs"].size(), 2u);
  EXPECT_EQ(get("/api/logs?provider_id=pv1")["logs"].size(), 2u);
  Json all = get("/api/logs?remote=1");
  EXPECT_EQ(all["logs"].size(), 3u);
  // remote=1 adds no remote fields to this answer.
  EXPECT_FALSE(all.contains("remote"));
  EXPECT_FALSE(all.contains("remote_error"));
  EXPECT_EQ(get("/api/logs/lg1")["log"]["detail"], (Json{{"a", 1}}));
  // A detail that is not JSON comes back as an empty object.
  EXPECT_EQ(get("/api/logs/lg2")["log"]["detail"], Json::object());
  int status = 0;
  // An unknown log id gives status 400 with its own message.
  EXPECT_EQ(get("/api/logs/nope", &status)["error"], "日志不存在");
  EXPECT_EQ(status, 400);
}
