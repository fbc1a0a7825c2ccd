// Packs written by the library modes, read back by independent tools.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <regex>

#include "jobs/jobs.h"
#include "pack_fixture.h"
#include "util/errors.h"
#include "util/fileio.h"
#include "util/home.h"

namespace mw::test {
namespace {

using pack::Info;

void age(const fs::path& f, std::int64_t seconds_ago) { set_file_times(f, now() - seconds_ago); }

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Build : public PackTest, public ::testing::WithParamInterface<std::string> {
 protected:
  Info run(const std::vector<std::string>& paths, const std::string& label = "") {
    pack::Options o;
    o.mode = GetParam();
    o.label = label;
    return pack::build(paths, o);
  }
  std::vector<std::string> names(const Info& info) {
    return GetParam() == "zip" ? listed_by_python_zip(info.path) : listed_by_zstd(info.path);
  }
  std::string ext() const { return GetParam() == "zip" ? ".zip" : ".tar.zst"; }
};

TEST_P(Build, TwoFilesOfOneFolderAreNamedByCountAndStamp) {
  file("d/a.txt", "alpha");
  file("d/b.txt", "beta");
  Info info = run({p("d/a.txt"), p("d/b.txt"), p("d/a.txt"), p("d/nope.txt")});
  EXPECT_EQ(info.root, p("d"));
  EXPECT_EQ(info.items, 2);
  EXPECT_EQ(info.bytes_in, 9);
  EXPECT_EQ(info.engine, GetParam() == "zip" ? "zip" : "zstd");
  EXPECT_EQ(info.level, GetParam() == "zip" ? 9 : 12);
  std::string tail = GetParam() == "zip" ? "\\.zip" : "\\.tar\\.zst";
  EXPECT_TRUE(std::regex_match(info.name, std::regex("麦洛维分享-2项-\\d{8}-\\d{6}" + tail)))
      << info.name;
  EXPECT_EQ(fs::path(info.path).parent_path(), fs::path(pack::folder()));
  EXPECT_EQ(info.size, static_cast<std::int64_t>(fs::file_size(info.path)));
  EXPECT_EQ(names(info), (std::vector<std::string>{"a.txt", "b.txt"}));
  fs::path x = extract(info.path);
  EXPECT_EQ(read_file(x / "a.txt"), "alpha");
  EXPECT_EQ(read_file(x / "b.txt"), "beta");
}

TEST_P(Build, OneFolderPacksItsContentUnderDotWithoutEmptySubfolders) {
  file("照片/一.txt", "一");
  file("照片/sub/two.bin", std::string(300000, '\x07'));
  fs::create_directories(src("照片/empty/deeper"));
  Info info = run({p("照片")});
  EXPECT_EQ(info.root, p("照片"));
  EXPECT_TRUE(info.name.starts_with("照片-")) << info.name;
  EXPECT_EQ(names(info), (std::vector<std::string>{"./sub/two.bin", "./一.txt"}));
  fs::path x = extract(info.path);
  EXPECT_EQ(read_file(x / "sub" / "two.bin"), std::string(300000, '\x07'));
  EXPECT_EQ(read_file(x / fs::path(u8"一.txt")), "一");
}

// A pack holds a folder's files in the order the folder lists them, as tar
// does: the order decides what the compressor finds within its window, and
// packs sorted by name came out larger than tar's of the same tree.
TEST_P(Build, FilesFollowTheFolderListingOrder) {
  const std::vector<std::string> made = {"q", "b", "x", "a", "m", "z", "c", "k", "e", "t"};
  for (const auto& n : made) file("d/" + n + ".txt", n);
  std::vector<std::string> want;
  for (const auto& e : fs::directory_iterator(src("d")))
    want.push_back("./" + e.path().filename().string());
  ASSERT_NE(want, sorted(want)) << "this folder lists its files sorted; the case shows nothing";
  Info info = run({p("d")});
  std::vector<std::string> got;
  if (GetParam() == "zip") {
    std::string out = sh({"python3", "-c",
                          "import sys,zipfile\n"
                          "for n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)\n",
                          info.path});
    got = split(out, '\n');
  } else {
    got = split(sh({"tar", "-tf", "-"}, sh({"zstd", "-d", "-q", "-c", info.path})), '\n');
  }
  got.erase(std::remove(got.begin(), got.end(), ""), got.end());
  EXPECT_EQ(got, want);
}

TEST_P(Build, AnEmptySelectedFolderBecomesOneFolderMember) {
  fs::create_directories(src("blank"));
  file("other.txt", "o");
  Info info = run({p("blank"), p("other.txt")});
  std::string dir = GetParam() == "zip" ? "blank/" : "blank/";  // tar lists folders with "/"
  EXPECT_EQ(names(info), (std::vector<std::string>{dir, "other.txt"}));
}

TEST_P(Build, LabelAndMissingSelection) {
  file("x/a.txt", "a");
  EXPECT_TRUE(run({p("x/a.txt")}, "周报: 3/4").name.starts_with("周报 34-"));
  EXPECT_TRUE(run({p("x/a.txt")}, "///").name.starts_with("a.txt-"));  // safe label is "file"
  try {
    run({p("gone"), ""});
    FAIL() << "no error";
  } catch (const AgentError& e) {
    EXPECT_STREQ(e.what(), "没有可打包的文件或文件夹");
  }
}

// Links, pipes and names that are not UTF-8 cannot be packed faithfully: they
// are passed over, and nothing blocks on a pipe.
TEST_P(Build, PassesOverWhatCannotBeRead) {
  file("t/ok.txt", "ok");
  fs::create_symlink("loop2", src("t/loop1"));
  fs::create_symlink("loop1", src("t/loop2"));
  fs::create_symlink("nowhere", src("t/dangling"));
  fs::create_directory_symlink(src("t/..").lexically_normal(), src("t/up"));
  ASSERT_EQ(::mkfifo(src("t/fifo").c_str(), 0600), 0);
  write_file(src("t") / std::string("bad\xff.txt"), "x");
  Info info = run({p("t")});
  EXPECT_EQ(names(info), (std::vector<std::string>{"./ok.txt"}));
}

// A link below a selected folder is passed over whatever it points to, so that a
// share never publishes a file that was not selected; an item the user selected
// that is itself a link to a file is packed with that file's contents.
TEST_P(Build, LinksBelowASelectionStayOutASelectedLinkIsItsFile) {
  file("outside/secret.txt", "TOP SECRET");
  file("outside/dir/also.txt", "ALSO SECRET");
  file("sel/real.txt", "real");
  fs::create_symlink("../outside/secret.txt", src("sel/link.txt"));
  fs::create_symlink(src("outside/secret.txt"), src("sel/absolute.txt"));
  fs::create_directory_symlink("../outside/dir", src("sel/dirlink"));
  file("pick/chosen.txt", "chosen");
  fs::create_symlink("../outside/secret.txt", src("pick/chosen-link.txt"));

  Info folder = run({p("sel")});
  EXPECT_EQ(names(folder), (std::vector<std::string>{"./real.txt"}));
  EXPECT_EQ(folder.bytes_in, 4);
  fs::path x = extract(folder.path);
  EXPECT_FALSE(fs::exists(fs::symlink_status(x / "link.txt")));

  Info chosen = run({p("pick/chosen.txt"), p("pick/chosen-link.txt")});
  EXPECT_EQ(names(chosen), (std::vector<std::string>{"chosen-link.txt", "chosen.txt"}));
  x = extract(chosen.path);
  EXPECT_FALSE(fs::is_symlink(x / "chosen-link.txt"));
  EXPECT_EQ(read_file(x / "chosen-link.txt"), "TOP SECRET");
}

// A file reached through two selections goes in once; an outside item never
// takes a name already used in the pack.
TEST_P(Build, NestedSelectionsAndClashingNames) {
  file("n/a.txt", "a");
  file("n/k/b.txt", "b");
  Info info = run({p("n"), p("n/a.txt"), p("n/k/b.txt")});
  EXPECT_EQ(names(info), (std::vector<std::string>{"./a.txt", "./k/b.txt"}));
}

TEST_P(Build, ItemsOutsideBaseTakeUniqueNames) {
  // Beside /tmp, so that the common path of the items is the root.
  fs::path other = fs::path("/var/tmp") / ("mw-pack-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(other / "d", ec);
  if (ec) GTEST_SKIP() << "no second folder beside the temporary one";
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{other};
  write_file(other / "x.txt", "outside");
  write_file(other / "d" / "y.txt", "deep");
  file("c/x.txt", "inside");
  file("c/d/z.txt", "z");
  Info info = run({p("c/x.txt"), (other / "x.txt").string(), p("c/d"), (other / "d").string()});
  EXPECT_EQ(info.root, p("c"));
  EXPECT_EQ(names(info), sorted({"d (2)/y.txt", "d/z.txt", "x (2).txt", "x.txt"}));
  fs::path x = extract(info.path);
  EXPECT_EQ(read_file(x / "x.txt"), "inside");
  EXPECT_EQ(read_file(x / "x (2).txt"), "outside");
  EXPECT_EQ(read_file(x / "d (2)" / "y.txt"), "deep");
}

TEST_P(Build, StalePacksAreSweptFreshOnesKept) {
  fs::path dir = pack::folder();
  fs::create_directories(dir);
  write_file(dir / "old.tar.zst", "old");
  age(dir / "old.tar.zst", 86401);
  write_file(dir / "young.zip", "young");
  age(dir / "young.zip", 86000);
  file("s/a", "a");
  run({p("s/a")});
  EXPECT_FALSE(fs::exists(dir / "old.tar.zst"));
  EXPECT_TRUE(fs::exists(dir / "young.zip"));
}

TEST_P(Build, SameSelectionInOneSecondGetsTwoFiles) {
  file("same/a", "a");
  file("same/b", "b");
  Info one, two;
  do {  // both builds within one clock second
    std::int64_t t = now();
    one = run({p("same/a"), p("same/b")});
    two = run({p("same/a"), p("same/b")});
    if (now() == t) break;
    fs::remove(one.path);
    fs::remove(two.path);
  } while (true);
  EXPECT_NE(one.path, two.path);
  std::string stem = one.name.substr(0, one.name.size() - ext().size());
  EXPECT_EQ(two.name, stem + "-2" + ext());
  EXPECT_TRUE(fs::exists(one.path));
  EXPECT_TRUE(fs::exists(two.path));
}

TEST_P(Build, ProgressEndsOnTheLastFileName) {
  file("pr/a.txt", "a");
  file("pr/z.txt", "z");
  Job job("j", "share");
  pack::Options o;
  o.mode = GetParam();
  o.job = &job;
  pack::build({p("pr")}, o);
  std::string last;
  for (const auto& e : fs::directory_iterator(src("pr"))) last = e.path().filename().string();
  JobRecord r = job.get();
  EXPECT_EQ(r.message, "正在压缩：" + last);
  EXPECT_EQ(r.progress, 99);
}

// Each item is announced by its base name, never by its name in the pack ("." for
// a selected folder, a path with its separators dropped for a deeper item). Empty
// folders are announced last, with no file after them.
TEST_P(Build, ProgressAnnouncesAnItemByItsBaseName) {
  fs::create_directories(src("pa/k/空目录"));
  file("pa/a.txt", "a");
  struct Case {
    std::vector<std::string> items;
    std::string message;
  } cases[] = {
      {{p("pa/k/空目录")}, "正在压缩：空目录"},
      {{p("pa/a.txt"), p("pa/k/空目录")}, "正在压缩：空目录"},
  };
  for (const auto& c : cases) {
    Job job("j", "share");
    pack::Options o;
    o.mode = GetParam();
    o.job = &job;
    pack::build(c.items, o);
    EXPECT_EQ(job.get().message, c.message) << c.items.size();
  }
}

// A disk that fills up: the build fails with a clear error and leaves no pack,
// not even a partial one, in the share folder.
TEST_P(Build, AFullDiskLeavesNothingBehind) {
  std::string noise(4 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(std::rand());
  file("big/noise.bin", noise);
  fs::create_directories(pack::folder());
  auto old = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string what;
  try {
    run({p("big")});
  } catch (const AgentError& e) {
    what = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old);
  EXPECT_TRUE(what.starts_with("打包失败：")) << what;
  EXPECT_TRUE(fs::is_empty(pack::folder()));
}

INSTANTIATE_TEST_SUITE_P(Modes, Build, ::testing::Values("zstd", "zip"));

TEST(CommonBase, RootsAndOtherDrivesFallBackToTheFirstItemsFolder) {
  struct Case {
    std::vector<std::string> items;
    Flavor f;
    std::string base;
  } cases[] = {
      {{"C:\\a\\x.txt", "C:\\b\\y.txt"}, Flavor::Windows, "C:\\a"},
      {{"C:\\a\\x.txt", "D:\\b\\y.txt"}, Flavor::Windows, "C:\\a"},
      {{"C:\\w\\a\\x.txt", "c:\\W\\b\\y.txt"}, Flavor::Windows, "C:\\w"},
      {{"\\\\srv\\share\\a\\x", "\\\\srv\\share\\b\\y"}, Flavor::Windows, "\\\\srv\\share\\a"},
      {{"/a/x.txt", "/b/y.txt"}, Flavor::Posix, "/a"},
      {{"/w/a/x.txt", "/w/a/b/y.txt"}, Flavor::Posix, "/w/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(pack::common_base(c.items, c.f), c.base) << c.items[0];
}

// With 0 days a pack written in this second stays (a share may be about to upload
// it), and so does the folder: a build may be about to write into it.
TEST_F(PackTest, PurgeRemovesOldFilesButNotThisSecondsNorTheFolder) {
  fs::path dir = tmp / "share";
  write_file(dir / "a.zip", "12345");
  write_file(dir / "sub" / "b.tar.zst", "123");
  age(dir / "a.zip", 10);
  age(dir / "sub" / "b.tar.zst", 10);
  EXPECT_EQ(pack::purge(dir.string(), 1), 0);
  EXPECT_TRUE(fs::exists(dir / "a.zip"));
  EXPECT_EQ(pack::purge(dir.string(), 0), 8);
  EXPECT_FALSE(fs::exists(dir / "a.zip"));
  EXPECT_FALSE(fs::exists(dir / "sub"));
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::int64_t t = now();
    write_file(dir / "fresh.tar.zst", "fresh");
    set_file_times(dir / "fresh.tar.zst", t);
    pack::purge(dir.string(), 0);
    if (now() != t) continue;  // the clock ticked: this second's pack is a past one now
    EXPECT_TRUE(fs::exists(dir / "fresh.tar.zst"));
    break;
  }
  age(dir / "fresh.tar.zst", 1);
  EXPECT_EQ(pack::purge(dir.string(), 0), 5);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(pack::purge((tmp / "none").string(), 0), 0);
}

}  // namespace
}  // namespace mw::test
