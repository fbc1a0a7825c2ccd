// The system tar mode against a fake Windows whose tar.exe is the real bsdtar
// of this machine, so that what it is asked to do is checked by doing it.
#include "jobs/jobs.h"
#include "pack_fixture.h"
#include "support/fake_windows.h"
#include "util/fspath.h"
#include "util/home.h"

namespace mw::test {
namespace {

// The first candidate checked for a tar that supports zstd; Sysnative is the second.
const std::string kSys32 = "C:\\Windows\\System32\\tar.exe";
const std::string kSysnative = "C:\\Windows\\Sysnative\\tar.exe";
const std::string kBanner =
    "bsdtar 3.7.2 - libarchive 3.7.2 zlib/1.2.13.1-motley liblzma/5.4.1 "
    "bz2lib/1.0.8 libzstd/1.5.5\r\n";

// SetUp makes the System32 tar.exe report a banner that includes zstd. Every other tar.exe call is
// run by the real bsdtar, unless fail_with holds a canned reply.
class SystemTar : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    win.script({kSys32, "--version"}, FakeWindows::Reply(0, kBanner));
    // Any other tar.exe call runs the real bsdtar with the same arguments and
    // input.
    win.on_run([this](const FakeWindows::Call& c) -> std::optional<FakeWindows::Reply> {
      // Returning nullopt leaves the call to the scripted replies, which covers the --version
      // probes.
      if (c.argv.size() < 2 || c.argv[1] == "--version") return std::nullopt;
      if (fail_with) return *fail_with;
      std::vector<std::string> argv = c.argv;
      argv[0] = "bsdtar";
      ProcResult r = sys_default().run_input(argv, c.input.value_or(""), 120);
      return FakeWindows::Reply(r.status, r.out, r.err);
    });
  }

  // zstd-cli mode with the fake Windows as the system, so every process launch goes through win.
  pack::Info run(const std::vector<std::string>& paths, Job* job = nullptr) {
    pack::Options o;
    o.mode = "zstd-cli";
    o.sys = &win;
    o.job = job;
    return pack::build(paths, o);
  }
  // Only the pack runs are kept; version probes are filtered out.
  std::vector<FakeWindows::Call> tar_calls() {
    std::vector<FakeWindows::Call> out;
    for (auto& c : win.calls())
      if (c.argv.size() > 1 && c.argv[1] != "--version") out.push_back(c);
    return out;
  }
  std::string log_text() { return read_file(path({"logs", "agent.log"})); }

  FakeWindows win;
  std::optional<FakeWindows::Reply> fail_with;
};

TEST_F(SystemTar, PacksThroughTheTarWithItsFolderEntries) {
  file("w/a.txt", "a");
  file("w/-opt.txt", "dash");
  file("w/@list", "at");
  file("w/sub/b.txt", "b");
  Job job("j", "share");
  pack::Info info = run({p("w/a.txt"), p("w/-opt.txt"), p("w/@list"), p("w/sub")}, &job);
  EXPECT_EQ(info.engine, "zstd");
  EXPECT_TRUE(info.name.ends_with(".tar.zst"));
  auto calls = tar_calls();
  // One run with the fixed argument head: the tar path, --zstd, level 12, -cf with the output at
  // argv[5], then -C and the base folder. After that come the member names.
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> head(calls[0].argv.begin(), calls[0].argv.begin() + 7);
  EXPECT_EQ(head,
            (std::vector<std::string>{kSys32, "--zstd", "--options", "zstd:compression-level=12",
                                      "-cf", calls[0].argv[5], "-C"}));
  EXPECT_EQ(calls[0].argv[7], p("w"));
  std::vector<std::string> names(calls[0].argv.begin() + 8, calls[0].argv.end());
  // Names that start with '-' or '@' get a "./" prefix so that tar does not read them as an option
  // or as an @archive to include. The folder is passed as "sub", and tar adds its files itself.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "./-opt.txt", "./@list", "sub"}));
  EXPECT_EQ(listed_by_zstd(info.path),
            (std::vector<std::string>{"./-opt.txt", "./@list", "a.txt", "sub/", "sub/b.txt"}));
  EXPECT_EQ(job.get().message, "正在压缩：file");
}

// 700 long names exceed the command-line budget. The argv then stops after the 8 fixed entries
// plus "-T -", and the names arrive one per line on standard input.
TEST_F(SystemTar, LongListsGoThroughStandardInput) {
  std::vector<std::string> paths;
  for (int i = 0; i < 700; ++i) {
    std::string name = "file-with-a-rather-long-name-number-" + std::to_string(i) + "-档案.txt";
    file("many/" + name, std::to_string(i));
    paths.push_back(p("many/" + name));
  }
  pack::Info info = run(paths);
  auto calls = tar_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv.size(), 10u);
  EXPECT_EQ(calls[0].argv[8], "-T");
  EXPECT_EQ(calls[0].argv[9], "-");
  ASSERT_TRUE(calls[0].input);
  EXPECT_TRUE(calls[0].input->starts_with("file-with-a-rather-long-name-number-0-档案.txt\n"));
  EXPECT_EQ(listed(info.path).size(), 700u);
}

// Every way the system tar can fail ends in a zip of the same members, with the
// reason in the agent log.
TEST_F(SystemTar, FailuresFallBackToZip) {
  file("f/a.txt", "a");
  file("f/中.txt", "zh");
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) {  // above the command-line budget
    file("g/名字-" + std::to_string(i) + "-padding-padding-padding", "g");
    many.push_back(p("g/名字-" + std::to_string(i) + "-padding-padding-padding"));
  }
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::vector<std::string> paths;
    std::string reason;
  } cases[] = {
      {"no zstd in the banner",
       [&] {
         win.script({kSys32, "--version"}, FakeWindows::Reply(0, "bsdtar 3.5.2 - libarchive"));
       },
       {p("f/a.txt"), p("f/中.txt")},
       "找不到支持 zstd 的 tar.exe"},
      {"exit code",
       [&] { fail_with = FakeWindows::Reply(2, "", "  tar.exe: 坏了 \r\n"); },
       {p("f/a.txt"), p("f/中.txt")},
       "tar 退出码 2：tar.exe: 坏了"},
      {"exit code, silent",
       [&] { fail_with = FakeWindows::Reply(1); },
       {p("f/a.txt"), p("f/中.txt")},
       "tar 退出码 1：未知错误"},
      {"no output",
       [&] { fail_with = FakeWindows::Reply(0); },
       {p("f/a.txt"), p("f/中.txt")},
       "tar 没有产出压缩包"},
      {"code page", [&] { win.set_ansi_latin1(true); }, many,
       "文件数量过多，且部分文件名含系统编码不支持的字符"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a clean probe cache, the good banner, no forced failure and a code
    // page that can carry the names; only then does its own setup run.
    pack::forget_system_tar();
    win.script({kSys32, "--version"}, FakeWindows::Reply(0, kBanner));
    fail_with.reset();
    win.set_ansi_latin1(false);
    c.setup();
    pack::Info info = run(c.paths);
    EXPECT_EQ(info.engine, "zip");
    EXPECT_EQ(info.level, 9);
    EXPECT_TRUE(info.name.ends_with(".zip"));
    EXPECT_EQ(listed_by_python_zip(info.path).size(), c.paths.size());
    EXPECT_NE(log_text().find("pack: bsdtar 失败，回退 zip (" + c.reason + ")"), std::string::npos)
        << log_text();
    // The share folder holds only the zip. Removing it afterwards keeps that count true for the
    // next case.
    EXPECT_EQ(std::count_if(fs::directory_iterator(pack::folder()), fs::directory_iterator(),
                            [](auto&) { return true; }),
              1);  // no partial pack beside it
    fs::remove(info.path);
  }
}

TEST_F(SystemTar, ItemsOutsideBaseNeverReachTheTar) {
  file("o/a/x.txt", "x");
  file("o/b/x.txt", "other x");
  // Base is the common folder o, so both lie inside; the selected file wins
  // over any same-named one.
  pack::Info inside = run({p("o/a/x.txt"), p("o/b/x.txt")});
  EXPECT_EQ(inside.engine, "zstd");
  EXPECT_EQ(listed(inside.path), (std::vector<std::string>{"a/x.txt", "b/x.txt"}));

  // /dev/null shares no folder with the first item, so the plan marks it as not inside the base.
  pack::Plan plan = pack::make_plan({p("o/a/x.txt"), "/dev/null"}, Flavor::Posix);
  ASSERT_FALSE(plan.items[1].inside);
  // Cleared so that tar_calls() sees only the calls of the next build.
  win.clear_records();
  pack::Info zipped = run({p("o/a/x.txt"), "/dev/null"});
  EXPECT_EQ(zipped.engine, "zip");
  EXPECT_TRUE(tar_calls().empty());
  EXPECT_NE(log_text().find("所选内容不在同一个文件夹下"), std::string::npos);
}

// The GNU tar banner is rejected, so the probe moves on to Sysnative.
TEST_F(SystemTar, ProbeTakesTheFirstSuitableCandidateOnce) {
  win.script({kSys32, "--version"}, FakeWindows::Reply(0, "GNU tar 1.34"));
  win.script({kSysnative, "--version"}, FakeWindows::Reply(0, kBanner));
  EXPECT_EQ(pack::system_tar(win), kSysnative);
  win.set_env("SystemRoot", "D:\\Win");
  // The result is cached until forget_system_tar(), so a changed SystemRoot is not seen.
  EXPECT_EQ(pack::system_tar(win), kSysnative);  // cached for the process
  pack::forget_system_tar();
  win.script({"D:\\Win\\System32\\tar.exe", "--version"}, FakeWindows::Reply::times_out());
  // Under D:\Win the System32 candidate times out and nothing else qualifies, so the probe returns
  // an empty path.
  EXPECT_EQ(pack::system_tar(win), "");
  pack::forget_system_tar();
  win.unset_env("SystemRoot");
  // With SystemRoot unset, the C:\Windows candidates are probed again.
  EXPECT_EQ(pack::system_tar(win), kSysnative);
}

}  // namespace
}  // namespace mw::test
