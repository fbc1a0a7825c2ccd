// Paths, the data directory and files against the real Windows calls: what the fake
// Windows stands for on Linux, checked where it matters.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/fileio.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/home.h"

namespace fs = std::filesystem;

namespace mw {
namespace {

// Sets (or with nullptr removes) a variable of the process environment for the
// lifetime of the object, as Windows itself keeps it.
class WideEnv {
 public:
  // The first call, with no buffer, returns the size the value needs including its terminator. The
  // second call returns the length without it, so the resize drops the trailing null. A variable
  // that does not exist gives 0, which leaves old_ empty.
  WideEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      std::wstring v(n, L'\0');
      v.resize(GetEnvironmentVariableW(name, v.data(), n));
      old_ = v;
    }
    SetEnvironmentVariableW(name, value);
  }
  // Restores the saved value, or removes the variable when it did not exist before the constructor
  // ran.
  ~WideEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// A fresh folder under the system's temporary folder, named in Chinese.
class WideTemp {
 public:
  // GetTempPathW returns the length without the terminator, so the buffer is cut at n. The process
  // id and the tick count keep the folders of separate runs apart. The Chinese words and the
  // spaces in the name make every path below a wide, non-ASCII one.
  WideTemp() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    path_ = fs::path(std::wstring(buf, n)) /
            (L"mw \u6d4b\u8bd5 " + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(GetTickCount64()));
    fs::create_directories(path_);
  }
  // remove_all takes an error_code here, so a failed cleanup cannot throw out of the destructor.
  ~WideTemp() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A missing path gives INVALID_FILE_ATTRIBUTES, which is checked first because that value has the
// directory bit set too.
bool is_dir_w(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Uses the same two-call pattern as WideEnv: the first call returns the size with the terminator,
// and the second returns the length without it.
std::wstring full_path_w(const std::wstring& p) {
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  std::wstring out(n, L'\0');
  out.resize(GetFullPathNameW(p.c_str(), n, out.data(), nullptr));
  return out;
}

TEST(WindowsPaths, Utf8MeetsTheWideNames) {
  WideTemp t;
  // Made by the wide call, found through the helper.
  fs::path made = t.path() / L"\u5f20\u4f1f.txt";  // 张伟.txt
  // CREATE_NEW fails if the file already exists, so this also proves that the fresh folder starts
  // empty.
  HANDLE h = CreateFileW(made.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  std::string base = utf8(t.path());
  EXPECT_TRUE(fs::exists(fs_path(base + "\\张伟.txt")));
  EXPECT_EQ(utf8(made.filename()), "张伟.txt");

  // Made through the helper, found by the wide call.
  std::FILE* f = open_file(base + "\\报告.pdf", "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::wstring want = (t.path() / L"\u62a5\u544a.pdf").wstring();
  EXPECT_NE(GetFileAttributesW(want.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WindowsPaths, NativeAgreesWithTheSystem) {
  WideTemp t;
  // Windows keeps a drive's current directory in a hidden "=D:" variable. Removing it makes the
  // drive-relative "D:rel\\f.txt" resolve the same way for the system and for native.
  WideEnv no_drive_dir(L"=D:", nullptr);
  const char* cases[] = {
      "a\\..\\b",       "C:/x/./y",
      "\\x\\y",         "C:\\Users\\..\\..\\z",
      "D:rel\\f.txt",   "\\\\srv\\share\\a\\..\\b",
      "文档\\报告.pdf",
  };
  for (const char* c : cases) {
    // The expected value is what GetFullPathNameW makes of the wide form. native must therefore
    // match the system for dotted, rooted, drive-relative, UNC and non-ASCII input.
    std::wstring system = full_path_w(fs_path(c).wstring());
    EXPECT_EQ(native(c), utf8(fs::path(system))) << c;
  }
  EXPECT_EQ(native("~"), native(sys_default().home_dir()));
}

TEST(WindowsPaths, DataDirectoryRules) {
  WideTemp t;
  // MW_HOME is removed first so that the APPDATA and home-directory rules are the ones checked.
  WideEnv no_home(L"MW_HOME", nullptr);
  std::wstring roaming = (t.path() / L"\u7528\u6237 \u5f20\u4f1f" / L"Roaming").wstring();
  {
    WideEnv app(L"APPDATA", roaming.c_str());
    EXPECT_EQ(data_dir(sys_default()), utf8(fs::path(roaming)) + "\\Marrowick");
    fs::path h = home();
    EXPECT_EQ(h.wstring(), roaming + L"\\Marrowick");
    EXPECT_TRUE(is_dir_w(roaming + L"\\Marrowick")) << "home() creates the folder";
    write_private_file(h / L"config.json", "{}");
    EXPECT_NE(GetFileAttributesW((roaming + L"\\Marrowick\\config.json").c_str()),
              INVALID_FILE_ATTRIBUTES);
  }
  {
    WideEnv app(L"APPDATA", nullptr);
    // Without APPDATA, the data folder moves under the Sys's home directory.
    EXPECT_EQ(data_dir(sys_default()), native(sys_default().home_dir() + "\\Marrowick"));
  }
  {
    std::wstring mine = (t.path() / L"\u6570\u636e").wstring();  // 数据
    WideEnv mw(L"MW_HOME", mine.c_str());
    // MW_HOME is taken as it is, with no folder name appended.
    EXPECT_EQ(home().wstring(), mine);
  }
}

TEST(WindowsPaths, DrivesAndTheBrowseStart) {
  // The first local drive is where browsing starts when no folder is given.
  std::vector<std::string> d = drives();
  ASSERT_FALSE(d.empty());
  DWORD mask = GetLogicalDrives();
  for (const std::string& root : d) {
    ASSERT_EQ(root.size(), 3u);
    // Each root is three characters, such as "C:\\". Its letter picks a bit of the mask: "C:\\"
    // gives 'C' - 'A' = 2, so bit 2 must be set.
    EXPECT_TRUE(mask & (1u << (root[0] - 'A'))) << root;
    UINT type = GetDriveTypeW(fs_path(root).c_str());
    EXPECT_TRUE(type == DRIVE_REMOVABLE || type == DRIVE_FIXED) << root << " " << type;
  }
  // native leaves a drive root unchanged.
  EXPECT_EQ(native(d.front()), d.front());
}

TEST(WindowsPaths, PrivateFilesReplaceAndTimesSet) {
  WideTemp t;
  fs::path file = t.path() / L"\u8bbe\u7f6e.json";  // 设置.json
  write_private_file(file, "old");
  // The second write must replace the first, and no ".tmp" file may be left beside the target.
  write_private_file(file, "new");
  std::FILE* f = open_file(utf8(file), "rb");
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  // The buffer asks for 8 bytes, so a result of 3 proves that nothing of "old" remains.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 3u);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, 3), "new");
  EXPECT_FALSE(fs::exists(fs::path(file.wstring() + L".tmp")));

  ASSERT_TRUE(set_file_times(file, 1000000000));
  WIN32_FILE_ATTRIBUTE_DATA a;
  ASSERT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &a));
  std::uint64_t ticks = (static_cast<std::uint64_t>(a.ftLastWriteTime.dwHighDateTime) << 32) |
                        a.ftLastWriteTime.dwLowDateTime;
  // FILETIME counts 100 ns ticks. Dividing by 10,000,000 gives seconds, and subtracting
  // 11644473600 moves them onto the Unix epoch, so the set 1000000000 must come back unchanged.
  EXPECT_EQ(static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL, 1000000000);
}

}  // namespace
}  // namespace mw
