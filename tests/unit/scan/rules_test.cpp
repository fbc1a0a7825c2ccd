// The choices a scan makes before it walks: labels, configured roots, folding of
// nested roots, skipped paths, extensions and the roots of the document rescan.
#include <gtest/gtest.h>

#include <set>

#include "scan/exts.h"
#include "scan/roots.h"
#include "scan/scanner.h"
#include "support/fake_windows.h"
#include "support/tempdir.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace mw;

namespace {

// The posix system with another home folder.
class HomeSys : public SysWrapper {
 public:
  HomeSys(std::string home) : SysWrapper(sys_default()), home_(std::move(home)) {}
  std::string home_dir() override { return home_; }

 private:
  std::string home_;
};

IsDir all_dirs() {
  return [](const std::string&) { return true; };
}

}  // namespace

TEST(ScanRules, RootLabel) {
  FakeWindows win;
  struct Case {
    Sys* sys;
    std::string path, want;
  };
  std::vector<Case> cases = {
      {&win, "C:\\", "C 盘"},           {&win, "d:", "D 盘"},
      {&win, "C:\\Data\\文档", "文档"}, {&win, "\\\\srv\\share", "share"},
      {&sys_default(), "/home/u/Docs", "Docs"}, {&sys_default(), "/", "/"},
  };
  for (auto& c : cases) EXPECT_EQ(root_label(c.path, *c.sys), c.want) << c.path;
}

TEST(ScanRules, ConfiguredRoots) {
  test::TempDir dir;
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "B");
  std::string a = (dir / "A").string(), b = (dir / "B").string();
  Json cfg = {{"roots", Json::array({a, {{"path", b}, {"label", "工作"}}, a + "/", (dir / "gone").string(), 5,
                                     {{"path", ""}}, {{"label", "x"}}})}};
  std::vector<Root> got = roots_from_cfg(cfg, sys_default());
  EXPECT_EQ(got, (std::vector<Root>{{a, "A"}, {b, "工作"}}));

  EXPECT_TRUE(roots_from_cfg(Json{{"roots", "junk"}}, sys_default()).empty());
  EXPECT_TRUE(roots_from_cfg(Json::object(), sys_default()).empty());

  // The same folder written in two letter cases stays twice here on Windows; the fold
  // merges them.
  FakeWindows win;
  Json wcfg = {{"roots", {"C:\\Data", "c:\\data\\", "C:\\"}}};
  std::vector<Root> w = roots_from_cfg(wcfg, win, all_dirs());
  EXPECT_EQ(w, (std::vector<Root>{{"C:\\Data", "Data"}, {"c:\\data", "data"}, {"C:\\", "C:\\"}}));
}

TEST(ScanRules, FoldKeepsOuterRoots) {
  test::TempDir dir;
  for (auto d : {"a/b", "ab", "c"}) fs::create_directories(dir / d);
  std::string t = dir.str();
  std::vector<Root> got = fold_roots({{t + "/a/b", ""}, {t + "/ab", "AB"}, {t + "/a", ""}, {t + "/c", ""},
                                      {t + "/missing", ""}, {t + "/a", "again"}},
                                     sys_default());
  // Shortest first; "ab" is beside "a", not below it.
  EXPECT_EQ(got, (std::vector<Root>{{t + "/a", "a"}, {t + "/c", "c"}, {t + "/ab", "AB"}}));

  FakeWindows win;
  std::vector<Root> w = fold_roots({{"C:\\Data\\Sub", ""}, {"c:\\data", ""}, {"C:\\DATA", "大写"}}, win, all_dirs());
  EXPECT_EQ(w, (std::vector<Root>{{"c:\\data", "data"}}));
  // A drive root holds everything on its drive.
  w = fold_roots({{"C:\\Users\\u", ""}, {"C:\\", ""}, {"D:\\x", ""}}, win, all_dirs());
  EXPECT_EQ(w, (std::vector<Root>{{"C:\\", "C 盘"}, {"D:\\x", "x"}}));
}

TEST(ScanRules, ChooseRoots) {
  test::TempDir dir;
  fs::create_directories(dir / "home/docs");
  fs::create_directories(dir / "cfg");
  fs::create_directories(dir / "req");
  HomeSys sys((dir / "home").string());
  Json cfg = {{"roots", {(dir / "cfg").string()}}};

  // Request roots override the configured ones; ".." is resolved, blanks are passed over.
  std::vector<Root> r =
      choose_roots(cfg, true, Json{(dir / "req/../req").string(), "", (dir / "req/x/..").string()}, sys);
  EXPECT_EQ(r, (std::vector<Root>{{(dir / "req").string(), "req"}}));
  // A full scan on Linux is the home folder.
  r = choose_roots(cfg, true, Json::array(), sys);
  EXPECT_EQ(r, (std::vector<Root>{{(dir / "home").string(), "我的文件"}}));
  // Otherwise the configured roots; a "roots" option that is not a list names none.
  r = choose_roots(cfg, false, Json("junk"), sys);
  EXPECT_EQ(r, (std::vector<Root>{{(dir / "cfg").string(), "cfg"}}));

  FakeWindows win;
  win.set_drives("CDE");
  win.set_drive_type("E:\\", 4);  // a network drive is not scanned
  r = choose_roots(Json::object(), true, Json(), win, all_dirs());
  EXPECT_EQ(r, (std::vector<Root>{{"C:\\", "C 盘"}, {"D:\\", "D 盘"}}));
}

TEST(ScanRules, SkipPaths) {
  Json cfg = {{"skip_paths", {"/data/skip", {{"path", "/data/b/"}, {"label", "B"}}, 7, {{"path", ""}}}}};
  SkipPaths s(cfg, sys_default());
  struct Case {
    std::string path;
    bool blocked;
  };
  for (auto c : std::vector<Case>{{"/data/skip", true},
                                  {"/data/skip/x/y.pdf", true},
                                  {"/data/skipped", false},
                                  {"/data/b", true},
                                  {"/data/b/c", true},
                                  {"/data", false}})
    EXPECT_EQ(s.blocked(c.path), c.blocked) << c.path;

  FakeWindows win;
  SkipPaths w(Json{{"skip_paths", {"C:\\Data\\Skip"}}}, win);
  EXPECT_TRUE(w.blocked("c:\\data\\skip\\a.pdf"));
  EXPECT_TRUE(w.blocked("C:\\DATA\\SKIP"));
  EXPECT_FALSE(w.blocked("C:\\Data\\Skipper"));
  EXPECT_TRUE(SkipPaths(Json{{"skip_paths", "junk"}}, win).empty());
}

TEST(ScanRules, Extensions) {
  auto has = [](const std::unordered_set<std::string>& s, std::vector<std::string> want) {
    for (auto& w : want)
      if (!s.count(w)) return false;
    return true;
  };
  std::unordered_set<std::string> s =
      choose_exts(Json{"PDF", " .Mp3 ", ".tar.gz", "md", ".abcdefghijklmno", ".abcdefghijklmnop", "", 5}, Json());
  std::set<std::string> extra;
  for (auto& e : s)
    if (std::find(ARCHIVE_EXT.begin(), ARCHIVE_EXT.end(), e) == ARCHIVE_EXT.end()) extra.insert(e);
  // 16 characters with the dot are allowed, 17 are not; two dots never.
  EXPECT_EQ(extra, (std::set<std::string>{".pdf", ".mp3", ".md", ".abcdefghijklmno", ".5"}));
  EXPECT_TRUE(has(s, ARCHIVE_EXT));

  // The configuration's list when the request has none; the default list when both
  // are empty.
  s = choose_exts(Json::array(), Json{{"exts", {".docx"}}});
  EXPECT_TRUE(s.count(".docx"));
  EXPECT_FALSE(s.count(".pdf"));
  s = choose_exts(Json(), Json{{"exts", Json::array()}});
  EXPECT_TRUE(has(s, DEFAULT_EXT));
  EXPECT_EQ(s.size(), DEFAULT_EXT.size());
}

TEST(ScanRules, SkippedNames) {
  for (auto n : {"Windows", "APPDATA", "node_modules", ".vscode", ".git", "Program Files (x86)", "$Recycle.Bin",
                 "proc", "__pycache__"})
    EXPECT_TRUE(scan::skipped_name(n, Flavor::Posix)) << n;
  for (auto n : {"docs", "windows.old", "my.app", "Library2"}) EXPECT_FALSE(scan::skipped_name(n, Flavor::Posix)) << n;
  // "dev", "run", "sys" and "proc" are system folders only outside Windows.
  EXPECT_FALSE(scan::skipped_name("Dev", Flavor::Windows));
  EXPECT_TRUE(scan::skipped_name("Dev", Flavor::Posix));
}

TEST(ScanRules, BackfillRoots) {
  test::TempDir dir;
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "B");
  std::string a = (dir / "A").string(), b = (dir / "B").string();
  // Paths stay as the configuration wrote them.
  Json cfg = {{"roots", {a + "/", {{"path", b}, {"label", "B"}}, (dir / "gone").string(), 3}},
              {"last_roots", {{{"path", "/elsewhere"}}}}};
  EXPECT_EQ(scan::backfill_roots(cfg, sys_default()), (std::vector<std::string>{a + "/", b}));
  // Empty roots: the last scan's roots.
  cfg = {{"roots", Json::array()}, {"last_roots", {{{"path", a}, {"label", "A"}}}}};
  EXPECT_EQ(scan::backfill_roots(cfg, sys_default()), (std::vector<std::string>{a}));
  cfg = {{"last_roots", {{{"path", (dir / "gone").string()}}}}};
  EXPECT_TRUE(scan::backfill_roots(cfg, sys_default()).empty());
}
