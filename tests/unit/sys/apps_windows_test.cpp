// Installed applications read from the real registry: uninstall entries written
// into both views of HKLM and into HKCU, then found by `apps` with their folders.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "scan/apps.h"
#include "util/fspath.h"

namespace fs = std::filesystem;

namespace mw {
namespace {

// The trailing backslash lets add and TearDown append an entry's subkey name directly.
const std::wstring kUninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// One uninstall entry: the hive, a view flag OR-ed into the access mask (0 leaves the default
// view, as the HKCU entry uses), the subkey below kUninstall, and its string values.
struct Entry {
  HKEY hive;
  REGSAM view;
  std::wstring sub;
  std::map<std::wstring, std::wstring> values;
};

// Each test writes entries through add. add records them in made so TearDown can delete each from
// the same hive and view. All folders sit under one temp directory per process.
class WindowsApps : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t buf[MAX_PATH + 1];
    // GetTempPathW returns the count of characters written without the terminating null, so
    // std::wstring(buf, n) holds exactly the path.
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    // Non-ASCII characters make the folder paths not plain ASCII, and the process id keeps
    // parallel runs out of each other's folders.
    dir = fs::path(std::wstring(buf, n)) /
          (L"mw \u5e94\u7528 " + std::to_wstring(GetCurrentProcessId()));  // 应用
    // Every subkey and DisplayName starts with this prefix, so the test can pick its own entries
    // out of all installed apps, and runs in other processes do not collide.
    tag = L"mw-test-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  }
  void TearDown() override {
    // Only keys recorded by add are deleted, each in the view it was created in; results are
    // ignored so one failed delete does not stop the rest.
    for (const Entry& e : made) RegDeleteKeyExW(e.hive, (kUninstall + e.sub).c_str(), e.view, 0);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir, ec);
  }
  // Makes the folder with a one-byte app.exe inside, so every path an entry names points at a real
  // file.
  fs::path folder(const std::wstring& name) {
    fs::path p = dir / name;
    fs::create_directories(p);
    std::ofstream(p / L"app.exe", std::ios::binary) << "x";
    return p;
  }
  void add(Entry e) {
    // The tag is added before the entry is recorded, so made holds the full subkey name that
    // TearDown must delete.
    e.sub = tag + e.sub;
    HKEY k = nullptr;
    // A failed ASSERT here ends only this helper, not the test; the entry is then not recorded.
    ASSERT_EQ(RegCreateKeyExW(e.hive, (kUninstall + e.sub).c_str(), 0, nullptr, 0,
                              KEY_WRITE | e.view, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // Recorded right after creation, so the key is deleted even if a value write below fails.
    made.push_back(e);
    // REG_SZ sizes are bytes including the terminating null: "2.1" takes (3 + 1) * 2 = 8 bytes.
    for (const auto& [name, value] : e.values)
      EXPECT_EQ(
          RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
          ERROR_SUCCESS);
    RegCloseKey(k);
  }

  fs::path dir;
  std::wstring tag;
  std::vector<Entry> made;
};

// Each visible entry comes from a different place (64-bit HKLM view, 32-bit HKLM view, HKCU) and
// names its folder a different way: an icon path with ",0", InstallLocation, or a quoted
// uninstaller with a switch.
TEST_F(WindowsApps, EntriesOfBothViewsAndTheUserAreFound) {
  fs::path sixty = folder(L"\u7f16\u8f91\u5668");  // 编辑器
  fs::path thirty = folder(L"Viewer");
  fs::path mine = folder(L"Notes");
  std::wstring tag_name = tag;
  add({HKEY_LOCAL_MACHINE,
       KEY_WOW64_64KEY,
       L"a",
       {{L"DisplayName", tag_name + L"\u7f16\u8f91\u5668"},
        {L"Publisher", L"Tools"},
        {L"DisplayIcon", (sixty / L"app.exe").wstring() + L",0"}}});
  add({HKEY_LOCAL_MACHINE,
       KEY_WOW64_32KEY,
       L"b",
       {{L"DisplayName", tag_name + L"Viewer"},
        {L"DisplayVersion", L"2.1"},
        {L"InstallLocation", thirty.wstring()}}});
  add({HKEY_CURRENT_USER,
       0,
       L"c",
       {{L"DisplayName", tag_name + L"Notes"},
        {L"UninstallString", L"\"" + (mine / L"app.exe").wstring() + L"\" /S"}}});
  // Marked SystemComponent; the count of 3 below requires this entry to be left out.
  add({HKEY_LOCAL_MACHINE,
       KEY_WOW64_64KEY,
       L"d",
       {{L"DisplayName", tag_name + L"Hidden"},
        {L"SystemComponent", L"1"},
        {L"InstallLocation", sixty.wstring()}}});

  // The tag in UTF-8, the encoding App::name is compared in.
  std::string prefix = utf8(fs::path(tag));
  std::map<std::string, App> found;
  for (const App& a : apps())
    if (a.name.rfind(prefix, 0) == 0) found[a.name.substr(prefix.size())] = a;
  ASSERT_EQ(found.size(), 3u);
  // An app must name exactly one folder; any other count compares as "?" and fails.
  auto only_dir = [](const App& a) { return a.dirs.size() == 1 ? a.dirs[0].path : "?"; };
  EXPECT_EQ(only_dir(found["编辑器"]), utf8(sixty));
  EXPECT_EQ(found["编辑器"].publisher, "Tools");
  EXPECT_EQ(only_dir(found["Viewer"]), utf8(thirty));
  EXPECT_EQ(found["Viewer"].version, "2.1");
  EXPECT_EQ(only_dir(found["Notes"]), utf8(mine));
}

}  // namespace
}  // namespace mw
