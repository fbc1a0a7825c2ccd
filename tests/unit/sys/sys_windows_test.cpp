// The real Windows OS layer against the system's own calls (run under Wine in CI): child
// processes, drives, both registry views, DPAPI, environment and names.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sys/sys.h"
#include "util/crypto.h"

namespace mw {
namespace {

namespace fs = std::filesystem;

// fs::path holds UTF-16 on Windows; its u8string is copied byte for byte into std::string, and
// wide reverses this, so non-ASCII test text round-trips.
std::string utf8(const std::wstring& w) {
  std::u8string s = fs::path(w).u8string();
  return std::string(s.begin(), s.end());
}

std::wstring wide(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())).wstring(); }

// win_child.exe is built next to this test.
std::string child() {
  std::wstring self(MAX_PATH, L'\0');
  // GetModuleFileNameW returns the count of characters copied without the null, and resize trims
  // the buffer to that.
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  // The helper is located from this process's own path, not the working directory.
  return utf8((fs::path(self).parent_path() / L"win_child.exe").wstring());
}

// Splits on '\n', drops any text after the last newline, and keeps empty lines: "a\n\nb\n" gives
// {"a", "", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

// In "args" mode the child prints each argument on its own line, so the empty argument must come
// back as an empty line.
TEST(SysWindows, ArgumentsArriveUnchangedWithoutAShell) {
  // Blanks, quotes, trailing backslashes and shell signs must survive the one command line
  // Windows passes to a child.
  std::vector<std::string> args = {"a b",  "\"quoted\"", "back\\slash\\", "trail\\\\",
                                   "",     "%PATH%",     "&|<>^",         "中文 名字",
                                   "x\\\"y"};
  std::vector<std::string> argv = {child(), "args"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcResult r = sys_default().run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), args);
}

TEST(SysWindows, StatusAndBothOutputs) {
  ProcResult r = sys_default().run({child(), "exit", "3", "went wrong"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  // The child's message reaches err with its newline, and out stays empty.
  EXPECT_EQ(r.err, "went wrong\n");
}

TEST(SysWindows, ChildHasNoConsoleWindow) {
  ProcResult r = sys_default().run({child(), "console"});
  EXPECT_EQ(r.out, "none\n");
}

TEST(SysWindows, TimeOutKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  // The time-out is 1 second; the 15-second bound leaves room for the kill on a slow machine.
  EXPECT_THROW(sys_default().run({child(), "sleep", "30"}, true, 1), ProcTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(SysWindows, RunInputFeedsStandardInputThroughAPipe) {
  // 3 << 20 is 3,145,728 bytes, with every 4096th byte set to a letter that varies with the
  // offset, so a lost or reordered block changes the output.
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  ProcResult r = sys_default().run_input({child(), "cat"}, big, 60);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == big) << r.out.size();
  // Empty input must close standard input at once so the child ends with nothing read.
  EXPECT_EQ(sys_default().run_input({child(), "cat"}, "", 60).out, "");
  // A child that exits without reading its input still reports its own status, 4.
  r = sys_default().run_input({child(), "exit", "4", "no reading"}, big, 60);
  EXPECT_EQ(r.status, 4);
}

TEST(SysWindows, MissingProgramIsAnError) {
  EXPECT_THROW(sys_default().run({"C:\\no\\such\\program.exe"}), std::runtime_error);
  EXPECT_THROW(sys_default().run({}), std::runtime_error);
}

TEST(SysWindows, DrivesAgreeWithTheMask) {
  Sys& sys = sys_default();
  std::uint32_t mask = sys.drive_mask();
  ASSERT_TRUE(mask & (1u << 2)) << "C: missing";
  EXPECT_EQ(sys.drive_type("C:\\"), 3);  // fixed
  // Every letter whose mask bit is clear must report type 1.
  for (int i = 0; i < 26; ++i) {
    std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
    if (!(mask & (1u << i))) {
      EXPECT_EQ(sys.drive_type(root), 1) << root;  // no such root
    }
  }
}

TEST(SysWindows, NamesAndEnvironment) {
  Sys& sys = sys_default();
  EXPECT_EQ(sys.flavor(), Flavor::Windows);
  EXPECT_EQ(sys.os_name(), "Windows");
  EXPECT_FALSE(sys.os_release().empty());
  EXPECT_FALSE(sys.home_dir().empty());
  EXPECT_NE(sys.product_type(), 0);

  // The random suffix gives a fresh name; the non-ASCII value checks that getenv and expand_env
  // return UTF-8.
  std::wstring name = L"MW_SYS_TEST_" + wide(random_hex(4));
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), L"张伟的文件夹"));
  EXPECT_EQ(sys.getenv(utf8(name)), "张伟的文件夹");
  EXPECT_EQ(sys.expand_env("%" + utf8(name) + "%\\数据"), "张伟的文件夹\\数据");
  // A null value deletes the variable.
  SetEnvironmentVariableW(name.c_str(), nullptr);
  EXPECT_EQ(sys.getenv(utf8(name)), std::nullopt);
}

TEST(SysWindows, DpapiRoundTripAndTamperedBlob) {
  Sys& sys = sys_default();
  // ASCII text, 4-byte UTF-8, 4096 bytes, and two bytes holding a NUL and 0xff, built with an
  // explicit length so the NUL is kept.
  for (std::string plain : {std::string("hunter2"), std::string("云存储密钥 🔑"),
                            std::string(4096, 'k'), std::string("\0\xff", 2)}) {
    std::string blob = sys.dpapi_protect(plain);
    EXPECT_EQ(blob.find(plain), std::string::npos);
    EXPECT_EQ(sys.dpapi_unprotect(blob), plain);
  }
  // A cut blob (Wine's DPAPI does not notice a changed byte inside one, Windows does).
  std::string blob = sys.dpapi_protect("secret");
  // The first half of a valid blob must be rejected.
  EXPECT_THROW(sys.dpapi_unprotect(blob.substr(0, blob.size() / 2)), std::runtime_error);
  EXPECT_THROW(sys.dpapi_unprotect("not a blob"), std::runtime_error);
}

// A key of HKLM\Software written separately into the 64-bit and the 32-bit view, removed
// again at the end. Skips where the user may not write HKLM (real Windows, no admin).
class RegistryViews : public ::testing::Test {
 protected:
  // A random suffix gives each fixture instance its own key.
  std::string key_ = "Software\\MarrowickTest" + random_hex(4);

  // The same value name is written separately into each view; if either write fails, the test is
  // skipped.
  void SetUp() override {
    if (!put(KEY_WOW64_64KEY, L"Which", REG_SZ, L"sixty-four") ||
        !put(KEY_WOW64_32KEY, L"Which", REG_SZ, L"thirty-two"))
      GTEST_SKIP() << "HKLM is not writable here";
  }
  void TearDown() override {
    // For each view, RegDeleteTreeW first empties the key through an open handle, then the key
    // itself is deleted; results are ignored, so a view with nothing written is passed over.
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      HKEY k = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(key_).c_str(), 0, KEY_ALL_ACCESS | view, &k) ==
          ERROR_SUCCESS) {
        RegDeleteTreeW(k, nullptr);
        RegCloseKey(k);
      }
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wide(key_).c_str(), view, 0);
    }
  }

  bool put(REGSAM view, const std::wstring& name, DWORD type, const std::wstring& text,
           const std::string& sub = "") {
    // The byte size includes the terminating null.
    return put_raw(view, sub, name, type, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  bool put_raw(REGSAM view, const std::string& sub, const std::wstring& name, DWORD type,
               const BYTE* data, DWORD size) {
    HKEY k = nullptr;
    // An empty sub means the fixture key itself; otherwise a subkey is created beneath it.
    std::wstring path = wide(sub.empty() ? key_ : key_ + "\\" + sub);
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE | view,
                        nullptr, &k, nullptr) != ERROR_SUCCESS)
      return false;
    bool ok = RegSetValueExW(k, name.c_str(), 0, type, data, size) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
  }
};

TEST_F(RegistryViews, EachViewReadsItsOwnValue) {
  Sys& sys = sys_default();
  EXPECT_EQ(sys.reg_read(Hive::LocalMachine, key_, "Which", RegView::View64), "sixty-four");
  EXPECT_EQ(sys.reg_read(Hive::LocalMachine, key_, "Which", RegView::View32), "thirty-two");
  // A 64-bit process sees the 64-bit view by default.
  EXPECT_EQ(sys.reg_read(Hive::LocalMachine, key_, "Which"), "sixty-four");
  EXPECT_EQ(sys.reg_read(Hive::LocalMachine, key_, "Missing", RegView::View64), std::nullopt);
  EXPECT_EQ(sys.reg_read(Hive::LocalMachine, key_ + "\\Nope", "Which"), std::nullopt);
}

TEST_F(RegistryViews, ValueKindsAndSubkeys) {
  // 4000000000 is above the signed 32-bit range, so "4000000000" shows the DWORD is read as
  // unsigned.
  DWORD dw = 4000000000u;
  ASSERT_TRUE(put_raw(KEY_WOW64_64KEY, "", L"Count", REG_DWORD,
                      reinterpret_cast<const BYTE*>(&dw), sizeof dw));
  ASSERT_TRUE(put(KEY_WOW64_64KEY, L"Path", REG_EXPAND_SZ, L"%SystemRoot%\\程序"));
  // Writing a value into a subkey creates the subkey. Only32 exists only in the 32-bit view, so
  // each view lists its own subkeys.
  ASSERT_TRUE(put(KEY_WOW64_64KEY, L"Name", REG_SZ, L"", "应用 一"));
  ASSERT_TRUE(put(KEY_WOW64_64KEY, L"Name", REG_SZ, L"", "App Two"));
  ASSERT_TRUE(put(KEY_WOW64_32KEY, L"Name", REG_SZ, L"", "Only32"));

  Sys& sys = sys_default();
  EXPECT_EQ(sys.reg_read(Hive::LocalMachine, key_, "Count", RegView::View64), "4000000000");
  EXPECT_EQ(sys.reg_read(Hive::LocalMachine, key_, "Path", RegView::View64),
            "%SystemRoot%\\程序");  // not expanded
  auto subs = sys.reg_subkeys(Hive::LocalMachine, key_, RegView::View64);
  // Sorted bytewise before comparing: ASCII "App Two" comes before the UTF-8 name.
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<std::string>{"App Two", "应用 一"}));
  EXPECT_EQ(sys.reg_subkeys(Hive::LocalMachine, key_, RegView::View32),
            std::vector<std::string>{"Only32"});
  EXPECT_TRUE(sys.reg_subkeys(Hive::LocalMachine, key_ + "\\Nope").empty());
}


// ---- mapping the drive and the elevated repair ------------------------------------

TEST(SysWindowsRepair, SystemFolderComesFromTheSystemNotTheEnvironment) {
  // The expected folder comes from GetSystemDirectoryW. SystemRoot is planted only around the
  // system_dir call and restored before any check, so a failing check cannot leave it changed.
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  std::string want = utf8(std::wstring(buf, n));
  std::wstring old(32767, L'\0');
  // 32767 characters is the largest value an environment variable can hold; the returned count
  // excludes the null.
  old.resize(GetEnvironmentVariableW(L"SystemRoot", old.data(), 32767));
  SetEnvironmentVariableW(L"SystemRoot", L"C:\\planted");
  std::string got = sys_default().system_dir();
  SetEnvironmentVariableW(L"SystemRoot", old.c_str());
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.find("planted"), std::string::npos);
}

TEST(SysWindowsRepair, ListsFoldersAndNamesWhatItCannotList) {
  Sys& sys = sys_default();
  EXPECT_NO_THROW(sys.list_dir("C:\\"));
  EXPECT_THROW(sys.list_dir("C:\\no such folder 无"), std::runtime_error);
  EXPECT_FALSE(sys.net_remote("C:"));  // a local disk holds no network connection
}

TEST(SysWindowsRepair, PrivateFolderAndExclusiveFiles) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  // The folder is per process; remove_all clears anything left from an earlier run with the same
  // id.
  fs::path base = fs::path(tmp) / (L"mw-secure-" + std::to_wstring(GetCurrentProcessId()));
  fs::remove_all(base);
  std::string dir = utf8((base / L"修复" / L"Repair").wstring());
  Sys& sys = sys_default();
  ASSERT_NO_THROW(sys.secure_dir(dir));
  EXPECT_TRUE(fs::is_directory(wide(dir)));
  // Calling again on the folder it already made must succeed.
  EXPECT_NO_THROW(sys.secure_dir(dir));  // ours already
  std::string file = dir + "\\repair-0123456789ab.json.tmp";
  ASSERT_NO_THROW(sys.write_new(file, "{\"ok\": true}"));
  // write_new refuses to replace an existing file.
  EXPECT_THROW(sys.write_new(file, "again"), std::runtime_error);  // never over a file
  std::string plain = utf8((base / L"plain.txt").wstring());
  sys.write_new(plain, "x");
  // An existing plain file is rejected rather than treated as the folder.
  EXPECT_THROW(sys.secure_dir(plain), std::runtime_error);  // not a folder
  fs::remove_all(base);
}

TEST(SysWindowsRepair, OwnExecutableAndTheElevatedWait) {
  Sys& sys = sys_default();
  std::string self = sys.self_exe();
  EXPECT_EQ(fs::path(wide(self)).filename(), L"sys_test.exe") << self;
  // Wine has no elevation prompt: "runas" starts the program, and the wait works.
  EXPECT_EQ(sys.run_elevated(child(), "exit 3 done", 60), 3);
  // A wait past the 0.5-second time-out returns -998; a program that cannot start returns -2 or
  // -3.
  EXPECT_EQ(sys.run_elevated(child(), "sleep 5", 0.5), -998);
  int missing = sys.run_elevated("C:\\no such\\program.exe", "", 10);
  EXPECT_TRUE(missing == -2 || missing == -3) << missing;
}

}  // namespace
}  // namespace mw
