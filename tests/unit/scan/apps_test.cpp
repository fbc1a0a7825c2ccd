// Installed applications from the uninstall entries of a fake Windows registry, over
// a table of files and folders that stands for the disk.
#include "scan/apps.h"

#include <gtest/gtest.h>

#include <map>

#include "support/fake_windows.h"

namespace mw {
namespace {

const std::string kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

class Apps : public ::testing::Test {
 protected:
  // Registers a folder (true) or a file (false), and every folder above it.
  void disk(const std::string& path, bool is_dir = true) {
    kinds[lower(path)] = is_dir;
    for (std::size_t cut = path.rfind('\\'); cut != std::string::npos && cut > 2;
         cut = path.rfind('\\', cut - 1))
      kinds.emplace(lower(path.substr(0, cut)), true);
  }
  void entry(const std::string& sub, std::map<std::string, std::string> values,
             Hive hive = Hive::LocalMachine, RegView view = RegView::View64) {
    for (const auto& [name, value] : values) win.set_reg(hive, kKey + "\\" + sub, name, value, view);
  }
  std::vector<App> list() {
    return apps(win, [this](std::string p) -> std::optional<bool> {
      while (p.size() > 3 && p.back() == '\\') p.pop_back();  // as the file system does
      auto it = kinds.find(lower(p));
      if (it == kinds.end()) return std::nullopt;
      return it->second;
    });
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::vector<std::string> paths(const App& a) {
    std::vector<std::string> out;
    for (const Root& r : a.dirs) out.push_back(r.path);
    return out;
  }

  FakeWindows win;
  std::map<std::string, bool> kinds;
};

TEST_F(Apps, DerivesFoldersFromEachValueAndLeavesOutWhatIsNoApplicationFolder) {
  disk("C:\\Tools\\Editor\\bin\\editor.exe", false);
  disk("C:\\Tools\\Editor\\uninst.exe", false);
  disk("C:\\Program Files\\Viewer\\viewer.exe", false);
  disk("C:\\Program Files\\Direct.exe", false);
  disk("C:\\Windows\\System32\\msiexec.exe", false);
  disk("D:\\Games\\Game", true);
  disk("C:\\Users\\u\\AppData\\Local\\Chat\\chat.exe", false);
  win.set_env("APPS", "D:\\Games");
  win.set_env("ProgramW6432", "C:\\PF64");  // the 64-bit Program Files of a 32-bit process
  disk("C:\\PF64\\Other");
  struct Case {
    std::string sub;
    std::map<std::string, std::string> values;
    std::vector<std::string> dirs;  // empty: left out
  } cases[] = {
      // An install folder first, then an icon in its bin folder: only the outer one.
      {"editor",
       {{"DisplayName", "  Editor  "},
        {"InstallLocation", "C:\\Tools\\Editor\\"},
        {"DisplayIcon", "C:\\Tools\\Editor\\bin\\editor.exe,0"}},
       {"C:\\Tools\\Editor"}},
      // Inner folder first, then the outer one: both.
      {"editor2",
       {{"DisplayName", "Editor Two"},
        {"DisplayIcon", "\"C:\\Tools\\Editor\\bin\\editor.exe\",-101"},
        {"UninstallString", "\"C:\\Tools\\Editor\\uninst.exe\" /S"}},
       {"C:\\Tools\\Editor\\bin", "C:\\Tools\\Editor"}},
      // Unquoted with arguments names nothing; quoted names the program's folder.
      {"viewer-bare",
       {{"DisplayName", "Viewer Bare"},
        {"UninstallString", "C:\\Program Files\\Viewer\\viewer.exe /uninstall"}},
       {}},
      {"viewer",
       {{"DisplayName", "Viewer"},
        {"UninstallString", "\"C:\\Program Files\\Viewer\\viewer.exe\" /uninstall"}},
       {"C:\\Program Files\\Viewer"}},
      // Directly in Program Files, or in the Windows folder: no folder, left out.
      {"direct", {{"DisplayName", "Direct"}, {"DisplayIcon", "C:\\Program Files\\Direct.exe"}}, {}},
      {"msi",
       {{"DisplayName", "Msi Thing"},
        {"UninstallString", "C:\\Windows\\System32\\msiexec.exe"},
        {"InstallLocation", "C:\\Program Files"}},
       {}},
      // Environment variables are expanded; a drive root is no folder.
      {"game",
       {{"DisplayName", "Game"}, {"InstallLocation", "%APPS%\\Game"}, {"DisplayIcon", "D:\\"}},
       {"D:\\Games\\Game"}},
      {"chat",
       {{"DisplayName", "Chat"}, {"DisplayIcon", "C:\\Users\\u\\AppData\\Local\\Chat\\chat.exe"}},
       {"C:\\Users\\u\\AppData\\Local\\Chat"}},
      {"home", {{"DisplayName", "Home"}, {"InstallLocation", "C:\\Users\\u"}}, {}},
      {"pf64", {{"DisplayName", "Pf64"}, {"InstallLocation", "C:\\PF64"}}, {}},
      // System components and updates of another product are left out.
      {"sys",
       {{"DisplayName", "Sys"}, {"SystemComponent", "1"}, {"InstallLocation", "D:\\Games\\Game"}},
       {}},
      {"kb",
       {{"DisplayName", "Update"},
        {"ParentKeyName", "OfficeX"},
        {"InstallLocation", "D:\\Games\\Game"}},
       {}},
      {"noname", {{"InstallLocation", "D:\\Games\\Game"}}, {}},
      // Junk values lead nowhere and break nothing.
      {"junk",
       {{"DisplayName", "Junk"},
        {"InstallLocation", "\"\""},
        {"DisplayIcon", ",,,0"},
        {"UninstallString", "\"unterminated"}},
       {}},
  };
  for (const Case& k : cases) entry(k.sub, k.values);
  std::vector<App> got = list();
  std::map<std::string, std::vector<std::string>> by_name;
  for (const App& a : got) by_name[a.name] = paths(a);
  for (const Case& k : cases) {
    std::string name = k.values.count("DisplayName") ? k.values.at("DisplayName") : "";
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (k.dirs.empty())
      EXPECT_EQ(by_name.count(name), 0u) << k.sub;
    else
      EXPECT_EQ(by_name[name], k.dirs) << k.sub;
  }
}

TEST_F(Apps, MergesViewsAndLetterCasesSortsAndKeepsTheFirst250) {
  disk("C:\\A64");
  disk("C:\\A32");
  disk("C:\\Mine");
  entry("a", {{"DisplayName", "Alpha"},
              {"Publisher", std::string(100, 'p')},
              {"DisplayVersion", std::string(50, '1')},
              {"InstallLocation", "C:\\A64"}});
  entry("a", {{"DisplayName", "ALPHA"}, {"InstallLocation", "C:\\A32"}}, Hive::LocalMachine,
        RegView::View32);
  entry("a", {{"DisplayName", "alpha"}, {"InstallLocation", "c:\\a64"}}, Hive::CurrentUser);
  entry("b", {{"DisplayName", "beta"}, {"InstallLocation", "C:\\Mine"}}, Hive::CurrentUser);
  std::vector<App> got = list();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Alpha");
  EXPECT_EQ(got[0].publisher, std::string(80, 'p'));
  EXPECT_EQ(got[0].version, std::string(40, '1'));
  EXPECT_EQ(paths(got[0]), (std::vector<std::string>{"C:\\A64", "C:\\A32"}));
  EXPECT_EQ(got[0].dirs[0].label, "A64");
  EXPECT_EQ(got[1].name, "beta");
  EXPECT_EQ(got[1].to_json()["dirs"], Json::parse(R"([{"path":"C:\\Mine","label":"Mine"}])"));

  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "App %03d", 299 - i);
    disk(std::string("C:\\Apps\\") + name);
    entry(name, {{"DisplayName", name}, {"InstallLocation", std::string("C:\\Apps\\") + name}});
  }
  got = list();
  ASSERT_EQ(got.size(), 250u);
  EXPECT_EQ(got[0].name, "Alpha");
  EXPECT_EQ(got[1].name, "App 000");
  EXPECT_EQ(got[249].name, "App 248");
}

TEST(AppsElsewhere, NoApplicationsOffWindows) { EXPECT_TRUE(apps(sys_default()).empty()); }

}  // namespace
}  // namespace mw
