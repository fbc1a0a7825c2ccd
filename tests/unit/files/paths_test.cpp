// Canonical paths and keys in both path flavours, drives, free letters, Downloads.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_windows.h"
#include "support/tempdir.h"
#include "util/files.h"
#include "util/home.h"

namespace mw {
namespace {

// The real POSIX layer with a chosen working directory and home folder.
class PosixAt : public SysWrapper {
 public:
  // Only cwd and home_dir are overridden; every other call goes to the running system.
  PosixAt(std::string cwd, std::string home)
      : SysWrapper(sys_default()), cwd_(std::move(cwd)), home_(std::move(home)) {}
  Flavor flavor() const override { return Flavor::Posix; }
  std::string cwd() override { return cwd_; }
  std::string home_dir() override { return home_; }

 private:
  std::string cwd_, home_;
};

struct PathCase {
  const char* in;
  const char* want;
};

// Relative paths resolve against /home/u, ".." stops at the root, a double slash collapses, and
// pkey keeps the case of POSIX paths.
TEST(Native, PosixRules) {
  PosixAt sys("/home/u", "/home/u");
  const PathCase cases[] = {
      {"docs/../a.txt", "/home/u/a.txt"},
      {"~", "/home/u"},
      {"~/x//y/./z/", "/home/u/x/y/z"},
      {"", "/home/u"},
      {".", "/home/u"},
      {"/", "/"},
      {"//srv///a/", "/srv/a"},
      {"/../..", "/"},
      {"/a/b/../../../c", "/c"},
      {"../../../..", "/"},
      {"~user/x", "/home/u/~user/x"},  // only the user's own "~" is expanded
      {"a\\b.txt", "/home/u/a\\b.txt"},  // a backslash is an ordinary character here
      {"/Data/A.PDF", "/Data/A.PDF"},
      {"/数据/./文件.txt", "/数据/文件.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(native(c.in, sys), c.want) << c.in;
  EXPECT_EQ(pkey("/Data/A.PDF", sys), "/Data/A.PDF");
  EXPECT_EQ(pkey("Mixed/Case", sys), "/home/u/Mixed/Case");
}

TEST(Native, PosixUsesTheProcessDirectories) {
  // Skipped on Windows, since it changes the real working directory.
  if (sys_default().flavor() != Flavor::Posix) GTEST_SKIP() << "the process runs on Windows";
  test::TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string got = native("sub/../f");
  // The old directory comes back before any check runs.
  std::filesystem::current_path(old);
  // The result is compared with the canonical path of the temp folder.
  EXPECT_EQ(got, std::filesystem::canonical(dir.path()).string() + "/f");
  test::ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(native("~/a"), "/home/tester/a");
}

TEST(Native, WindowsRules) {
  FakeWindows win;  // working directory and home C:\Users\u
  // The "=E:" variable holds the remembered directory of drive E.
  win.set_env("=E:", "E:\\work\\dir");
  // A drive-relative path uses the working directory on its own drive, the remembered directory on
  // another, or that drive's root when none is set; a rooted path takes the drive of the working
  // directory, and .. never climbs above a drive root or a \\server\share.
  const PathCase cases[] = {
      {"C:\\Data\\A.PDF", "C:\\Data\\A.PDF"},
      {"C:/x/y/", "C:\\x\\y"},
      {"c:\\", "c:\\"},
      {"C:/", "C:\\"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:", "C:\\Users\\u"},
      {"C:docs\\..\\a.txt", "C:\\Users\\u\\a.txt"},
      {"D:x", "D:\\x"},                   // another drive without a remembered directory
      {"E:x", "E:\\work\\dir\\x"},        // another drive with one
      {"\\x\\y", "C:\\x\\y"},             // rooted: the working directory's drive
      {"docs\\..\\a.txt", "C:\\Users\\u\\a.txt"},
      {"a//b\\\\c/./", "C:\\Users\\u\\a\\b\\c"},
      {"~", "C:\\Users\\u"},
      {"~\\Desktop", "C:\\Users\\u\\Desktop"},
      {"~/Desktop", "C:\\Users\\u\\Desktop"},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"//server/share/x/", "\\\\server\\share\\x"},
      {"\\\\server\\share\\..\\..", "\\\\server\\share"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\?\\C:\\long\\..\\p", "\\\\?\\C:\\p"},
      {"C:\\文档\\报告.DOCX", "C:\\文档\\报告.DOCX"},
  };
  for (const auto& c : cases) EXPECT_EQ(native(c.in, win), c.want) << c.in;

  // With the working directory on a share, a rooted path goes to the share root; C:z has no
  // remembered directory and goes to C:\.
  win.set_cwd("\\\\srv\\sh\\dir");
  EXPECT_EQ(native("x", win), "\\\\srv\\sh\\dir\\x");
  EXPECT_EQ(native("\\y", win), "\\\\srv\\sh\\y");
  EXPECT_EQ(native("..\\..\\..", win), "\\\\srv\\sh");
  EXPECT_EQ(native("C:z", win), "C:\\z");
}

// The key lower-cases the whole Windows path, beyond ASCII too: Greek, full-width and four-byte
// letters fold as well.
TEST(Pkey, WindowsIgnoresLetterCase) {
  FakeWindows win;
  EXPECT_EQ(pkey("C:\\Data\\A.PDF", win), "c:\\data\\a.pdf");
  EXPECT_EQ(pkey("c:/data/a.pdf", win), pkey("C:\\DATA\\A.PDF", win));
  // Letters beyond ASCII fold too, so two spellings of one file share a key.
  EXPECT_EQ(pkey("C:\\Ärger\\ÉTÉ.TXT", win), "c:\\ärger\\été.txt");
  EXPECT_EQ(pkey("C:\\文档\\Ä", win), "c:\\文档\\ä");
  EXPECT_EQ(pkey("C:\\ΣΑΣ\\ＡＢ\\𐐀.PDF", win), "c:\\σασ\\ａｂ\\𐐨.pdf");
  // The same text keeps its case under the POSIX flavour.
  PosixAt posix("/home/u", "/home/u");
  EXPECT_EQ(pkey("/ΣΑΣ/A.PDF", posix), "/ΣΑΣ/A.PDF");
}

TEST(DataDir, FollowsTheRulesOfTheSysFlavour) {
  FakeWindows win;  // APPDATA C:\Users\u\AppData\Roaming, home C:\Users\u
  // Forward slashes and a trailing separator in APPDATA are normalised; an empty APPDATA counts as
  // unset and falls back to the home folder.
  EXPECT_EQ(data_dir(win), "C:\\Users\\u\\AppData\\Roaming\\Marrowick");
  win.set_env("APPDATA", "D:/Profiles/张伟/Roaming/");
  EXPECT_EQ(data_dir(win), "D:\\Profiles\\张伟\\Roaming\\Marrowick");
  win.set_env("APPDATA", "");
  EXPECT_EQ(data_dir(win), "C:\\Users\\u\\Marrowick");
  win.unset_env("APPDATA");
  win.set_home("E:\\家");
  EXPECT_EQ(data_dir(win), "E:\\家\\Marrowick");
  // A relative MW_HOME is resolved against the working directory: 数据\..\agent under C:\work gives
  // C:\work\agent.
  win.set_env("MW_HOME", "数据\\..\\agent");  // relative: against the working directory
  win.set_cwd("C:\\work");
  EXPECT_EQ(data_dir(win), "C:\\work\\agent");

  PosixAt posix("/srv", "/home/张伟");
  // Outside Darwin, an empty XDG_CONFIG_HOME falls back to ~/.config.
  if (posix.os_name() != "Darwin") {
    test::ScopedEnv no_home("MW_HOME", nullptr);
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(data_dir(posix), "/home/张伟/.config/marrowick");
    test::ScopedEnv rel("MW_HOME", "x/../数据");
    EXPECT_EQ(data_dir(posix), "/srv/数据");
  }
}

// Network, optical and RAM drives are left out; C and H, with no scripted type, and G, whose query
// fails, are kept with removable A.
TEST(Drives, WindowsKeepsRemovableFixedAndUnknown) {
  FakeWindows win;
  win.set_drives("ACDEFGH");
  win.set_drive_type("A:\\", 2);     // removable
  win.set_drive_type("D:\\", 4);     // network
  win.set_drive_type("E:\\", 5);     // optical
  win.set_drive_type("F:\\", 6);     // RAM disk
  win.set_drive_type("G:\\", std::nullopt);  // asking fails
  EXPECT_EQ(drives(win), (std::vector<std::string>{"A:\\", "C:\\", "G:\\", "H:\\"}));
  // An empty drive mask gives no drives.
  win.set_drive_mask(0);
  EXPECT_TRUE(drives(win).empty());
}

TEST(Drives, ElsewhereTheHomeFolder) {
  PosixAt sys("/tmp", "/home/u");
  EXPECT_EQ(drives(sys), std::vector<std::string>{"/home/u"});
  EXPECT_EQ(free_drive(sys), "");
}

// The search runs from Z down to G: with C, D and Z taken, Y: is the answer, and with every letter
// from G up taken, the answer is empty.
TEST(FreeDrive, TakesTheHighestFreeLetterDownToG) {
  FakeWindows win;
  struct Case {
    const char* taken;
    const char* want;
  } cases[] = {
      {"CDZ", "Y:"},
      {"C", "Z:"},
      {"CDGHIJKLMNOPQRSTUVWXYZ", ""},      // A to F are never offered
      {"CDHIJKLMNOPQRSTUVWXYZ", "G:"},
      {"ABCDEF", "Z:"},
  };
  for (const auto& c : cases) {
    win.set_drives(c.taken);
    EXPECT_EQ(free_drive(win), c.want) << c.taken;
  }
}

TEST(Downloads, WindowsReadsTheKnownFolder) {
  const char* key = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  const char* name = "{374DE290-123F-4565-9164-39C4925E467B}";
  FakeWindows win;
  win.set_home("C:\\Users\\Zoë");
  EXPECT_EQ(downloads(win), "C:\\Users\\Zoë\\Downloads");
  // An empty registry value falls back to the home folder's Downloads; %USERPROFILE% is expanded
  // and slashes normalised.
  win.set_reg(Hive::CurrentUser, key, name, "");
  EXPECT_EQ(downloads(win), "C:\\Users\\Zoë\\Downloads");
  win.set_reg(Hive::CurrentUser, key, name, "%USERPROFILE%/下载/");
  EXPECT_EQ(downloads(win), "C:\\Users\\Zoë\\下载");
  win.set_reg(Hive::CurrentUser, key, name, "D:\\Incoming");
  EXPECT_EQ(downloads(win), "D:\\Incoming");
}

TEST(Downloads, PosixPrefersDownloadsThenTheChineseFolder) {
  if (sys_default().flavor() != Flavor::Posix) GTEST_SKIP() << "POSIX names in a Windows file system";
  test::TempDir home;
  PosixAt sys("/", home.str());
  // Downloads is returned even when it does not exist; 下载 wins only while Downloads is not a
  // folder.
  EXPECT_EQ(downloads(sys), home.str() + "/Downloads");  // need not exist
  std::filesystem::create_directory(home / "下载");
  EXPECT_EQ(downloads(sys), home.str() + "/下载");
  test::write_file(home / "Downloads", "a file, not a folder");
  EXPECT_EQ(downloads(sys), home.str() + "/下载");
  std::filesystem::remove(home / "Downloads");
  std::filesystem::create_directory(home / "Downloads");
  EXPECT_EQ(downloads(sys), home.str() + "/Downloads");
}

}  // namespace
}  // namespace mw
