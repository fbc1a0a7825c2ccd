// The folder listing on the real Windows calls: Chinese names, types without following
// links, and the status of files and of a link's target.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "scan/folder.h"
#include "util/fileio.h"
#include "util/fspath.h"

namespace fs = std::filesystem;

namespace mw::scan {
namespace {

// Wine makes a link but does not show it as a reparse point; the link cases need a system
// that does.
bool reports_links(const fs::path& link) {
  // GetFileAttributesW looks at the link itself without following it. The call must succeed before
  // the mask is applied, because INVALID_FILE_ATTRIBUTES has every bit set and would pass the
  // reparse-point test on its own.
  DWORD a = GetFileAttributesW(link.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

class WindowsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The buffer of MAX_PATH + 1 wide characters is the most the call fills. n counts the
    // characters written without the closing null, so the wstring takes exactly the temp path.
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    // The folder name holds spaces, Chinese characters and the process id. Every name in these
    // tests therefore has to go through the wide calls, and separate test processes get separate
    // folders.
    dir = fs::path(std::wstring(buf, n)) / (L"mw \u626b\u63cf " +  // 扫描
                                            std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(dir);
  }
  // The error_code form keeps teardown from throwing when the folder is already gone or partly
  // locked.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const std::wstring& name, const std::string& bytes) {
    // Binary mode writes the bytes unchanged, so the size that stat reports equals the byte count.
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  fs::path dir;
};

TEST_F(WindowsFolder, ListsNamesTypesAndStatus) {
  write(L"\u5e74\u5ea6\u62a5\u544a.pdf", "12345");  // 年度报告.pdf
  fs::create_directories(dir / L"\u7167\u7247");    // 照片
  ASSERT_TRUE(set_file_times(dir / L"\u5e74\u5ea6\u62a5\u544a.pdf", 1200000000));
  // linked is true only when the link was made and shows as a reparse point. Otherwise the link
  // expectations and the third entry are left out.
  bool linked = CreateSymbolicLinkW((dir / L"link").c_str(), (dir / L"\u7167\u7247").c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2) != 0 &&
                reports_links(dir / L"link");

  Folder f(utf8(dir));
  ASSERT_TRUE(f.ok());
  std::map<std::string, Listed::Type> got;
  for (const Listed& l : f.list()) got[l.name] = l.type;
  EXPECT_EQ(got.count("年度报告.pdf"), 1u);
  // A regular file is listed as Other. Only folders and folder links get their own types here.
  EXPECT_EQ(got["年度报告.pdf"], Listed::Type::Other);
  EXPECT_EQ(got["照片"], Listed::Type::Dir);
  if (linked) {
    EXPECT_EQ(got["link"], Listed::Type::DirLink);
  }
  // The count proves the listing holds nothing besides these entries, such as "." or "..".
  EXPECT_EQ(got.size(), linked ? 3u : 2u);

  auto st = f.stat("年度报告.pdf");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->regular);
  EXPECT_EQ(st->size, 5);
  EXPECT_EQ(st->mtime, 1200000000);
  auto d = f.stat("照片");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->regular);
  // A name that does not exist gives an empty result rather than throwing.
  EXPECT_FALSE(f.stat("缺少.pdf"));
}

TEST_F(WindowsFolder, AFileLinkReportsItsTarget) {
  write(L"target.pdf", "1234567");
  ASSERT_TRUE(set_file_times(dir / L"target.pdf", 1000000000));
  if (!CreateSymbolicLinkW((dir / L"\u94fe\u63a5.pdf").c_str(), (dir / L"target.pdf").c_str(),
                           0x2) ||
      !reports_links(dir / L"\u94fe\u63a5.pdf"))
    GTEST_SKIP() << "symbolic links cannot be made here, or are not shown as links";
  Folder f(utf8(dir));
  // The folder is listed first. Then stat on the link's name must give the target's size and time,
  // not the link's.
  f.list();
  auto st = f.stat("链接.pdf");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->regular);
  EXPECT_EQ(st->size, 7);
  EXPECT_EQ(st->mtime, 1000000000);
}

TEST_F(WindowsFolder, MissingFolderIsNotOk) {
  Folder f(utf8(dir / L"\u4e0d\u5b58\u5728"));  // 不存在
  EXPECT_FALSE(f.ok());
  // A folder that failed to open lists as empty rather than throwing.
  EXPECT_TRUE(f.list().empty());
}

}  // namespace
}  // namespace mw::scan
