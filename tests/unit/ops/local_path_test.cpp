// The one test of which local paths a migration may take out and write back, in both
// path flavours: what a rewritten manifest or service log may name, and what a file's
// own name may hold.
#include <gtest/gtest.h>

#include "ops/ops.h"
#include "ops_fixture.h"
#include "support/fake_windows.h"

namespace mw::test {
namespace {

using LocalPath = OpsTest;

struct Case {
  std::string path;
  bool ok;
};

TEST_F(LocalPath, WindowsTakesDriveLetterPathsAndSharesBelowARoot) {
  FakeWindows win;
  std::vector<std::string> roots = {"C:\\Users\\u\\Documents", "\\\\nas\\photos",
                                    "\\\\files\\team\\2024\\"};
  ops::Host h{*db, win, [this] { return api; }, [] { return Json::object(); },
              [&roots] { return roots; }};
  const Case cases[] = {
      {"C:\\Users\\u\\Documents\\a.txt", true},
      {"D:\\其他\\报告.docx", true},  // any drive: local disks need no root
      {"c:\\a.txt", true},
      {"\\\\nas\\photos\\2024\\a.jpg", true},
      {"\\\\NAS\\Photos\\a.jpg", true},  // share names ignore case, as Windows does
      {"\\\\files\\team\\2024\\b.txt", true},
      {"\\\\evil.example\\share\\a.txt", false},  // a host nobody chose
      {"\\\\nas\\photos2\\a.jpg", false},         // beside a root, not below it
      {"\\\\nas\\photos", false},                 // the root itself is no file
      {"\\\\nas\\photos\\..\\admin$\\a.txt", false},
      {"C:/Users/u/a.txt", false},  // not native
      {"C:\\Users\\\\u\\a.txt", false},
      {"C:\\Users\\u\\.\\a.txt", false},
      {"C:\\Users\\u\\", false},
      {"\\Users\\u\\a.txt", false},  // no drive
      {"C:a.txt", false},
      {"a.txt", false},
      {"", false},
      {"C:\\a\x01.txt", false},
      {"C:\\a\x7f.txt", false},
      {"C:\\a\xc2\x85.txt", false},  // U+0085, a C1 control
      {"C:\\a\xc2\x9f.txt", false},  // U+009F
      {"C:\\a\xc2\xa0.txt", true},   // U+00A0 is a space, not a control
      {"C:\\a\xff.txt", false},      // not UTF-8
      {std::string("C:\\a\0.txt", 9), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ops::restorable(h, c.path), c.ok) << c.path;

  // Without roots no share is trusted, and a Host without the function trusts none.
  roots.clear();
  EXPECT_FALSE(ops::restorable(h, "\\\\nas\\photos\\2024\\a.jpg"));
  ops::Host bare{*db, win, [this] { return api; }, [] { return Json::object(); }, {}};
  EXPECT_FALSE(ops::restorable(bare, "\\\\nas\\photos\\2024\\a.jpg"));
  EXPECT_TRUE(ops::restorable(bare, "C:\\a.txt"));
}

TEST_F(LocalPath, PosixTakesAbsoluteNativePathsWithoutControls) {
  ops::Host h = host();
  const Case cases[] = {
      {"/home/u/a.txt", true},
      {"/home/u/报告 (1).txt", true},
      {"/home/u/back\\slash.txt", true},  // an ordinary character here
      {"/home/u/../a.txt", false},
      {"/home//u/a.txt", false},
      {"/home/u/", false},
      {"home/u/a.txt", false},
      {"~/a.txt", false},
      {"/home/u/a\nb.txt", false},
      {"/home/u/a\xc2\x80.txt", false},
      {std::string("/home/u/a\0b", 11), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ops::restorable(h, c.path), c.ok) << c.path;
}

TEST(ShownPath, ControlsAndBrokenBytesBecomeVisible) {
  EXPECT_EQ(ops::shown_path("/a/b\x01\xc2\x85\x7f.txt"), "/a/b???.txt");
  EXPECT_EQ(ops::shown_path("/a/\xff.txt"), "/a/\xef\xbf\xbd.txt");
  EXPECT_EQ(ops::shown_path("/a/报告\xc2\xa0.txt"), "/a/报告\xc2\xa0.txt");
}

}  // namespace
}  // namespace mw::test
