// The fake Windows that the Windows rules are tested against: it must answer the way
// Windows does where later tests depend on it.
#include <gtest/gtest.h>

#include "support/fake_windows.h"

namespace mw {
namespace {

// No trailing backslash here: every use joins a subkey with "\\".
const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A value set without a view shows up in both views ("Both" is listed for View64 and View32). A
// listing without a view equals the 64-bit one.
TEST(FakeWindows, RegistryViewsCaseAndSubkeys) {
  FakeWindows win;
  win.set_reg(Hive::LocalMachine, std::string(kUninstall) + "\\App64", "DisplayName", "Sixty",
              RegView::View64);
  win.set_reg(Hive::LocalMachine, std::string(kUninstall) + "\\App32", "DisplayName", "Thirty",
              RegView::View32);
  win.set_reg(Hive::LocalMachine, std::string(kUninstall) + "\\Both", "DisplayName", "Shared");
  win.set_reg(Hive::CurrentUser, std::string(kUninstall) + "\\Mine", "SystemComponent", "1");

  using V = std::vector<std::string>;
  // Expected order is "App64" before "Both".
  EXPECT_EQ(win.reg_subkeys(Hive::LocalMachine, kUninstall, RegView::View64), (V{"App64", "Both"}));
  EXPECT_EQ(win.reg_subkeys(Hive::LocalMachine, kUninstall, RegView::View32), (V{"App32", "Both"}));
  EXPECT_EQ(win.reg_subkeys(Hive::LocalMachine, kUninstall), (V{"App64", "Both"}));
  // The HKCU key written without a view is also found when View64 is asked for.
  EXPECT_EQ(win.reg_subkeys(Hive::CurrentUser, kUninstall, RegView::View64), (V{"Mine"}));
  // A key that does not exist gives an empty list, not an error.
  EXPECT_TRUE(win.reg_subkeys(Hive::CurrentUser, "Software\\Missing").empty());

  // Key and value names are compared without letter case, as Windows does.
  EXPECT_EQ(win.reg_read(Hive::LocalMachine, "SOFTWARE\\microsoft\\windows\\currentversion\\"
                                             "uninstall\\app32",
                         "displayname", RegView::View32),
            "Thirty");
  // A key written only into the 32-bit view is absent from the 64-bit view.
  EXPECT_EQ(win.reg_read(Hive::LocalMachine, std::string(kUninstall) + "\\App32", "DisplayName",
                         RegView::View64),
            std::nullopt);
  EXPECT_EQ(win.reg_read(Hive::CurrentUser, std::string(kUninstall) + "\\Mine", "SystemComponent",
                         RegView::View64),
            "1");
  // remove_reg deletes a single value; reading it afterwards gives nullopt.
  win.remove_reg(Hive::CurrentUser, std::string(kUninstall) + "\\Mine", "SystemComponent");
  EXPECT_EQ(win.reg_read(Hive::CurrentUser, std::string(kUninstall) + "\\Mine", "SystemComponent"),
            std::nullopt);
}

// Scripts match on the whole argv. A single reply answers every call. A list is used in order, and
// its last reply repeats once the list is used up: STOPPED, RUNNING, RUNNING.
TEST(FakeWindows, ScriptedChildProcesses) {
  FakeWindows win;
  win.script({"net", "use"}, FakeWindows::Reply(0, "list", ""));
  win.script({"C:\\Windows\\System32\\sc.exe", "query", "WebClient"},
             std::vector<FakeWindows::Reply>{FakeWindows::Reply(0, "STOPPED"),
                                             FakeWindows::Reply(0, "RUNNING")});
  // times_out makes run throw ProcTimeout. fails_to_start on the next line makes it throw
  // runtime_error.
  win.script({"dism.exe"}, FakeWindows::Reply::times_out());
  win.script({"icacls"}, FakeWindows::Reply::fails_to_start("access denied"));

  EXPECT_EQ(win.run({"net", "use"}).out, "list");
  EXPECT_EQ(win.run({"net", "use"}).out, "list");
  EXPECT_EQ(win.run({"C:\\Windows\\System32\\sc.exe", "query", "WebClient"}).out, "STOPPED");
  EXPECT_EQ(win.run({"C:\\Windows\\System32\\sc.exe", "query", "WebClient"}).out, "RUNNING");
  EXPECT_EQ(win.run({"C:\\Windows\\System32\\sc.exe", "query", "WebClient"}).out, "RUNNING");
  EXPECT_THROW(win.run({"dism.exe"}, true, 240), ProcTimeout);
  EXPECT_THROW(win.run({"icacls"}), std::runtime_error);
  // An argv with no script throws runtime_error whose text is exactly FakeWindows::kNotFound.
  try {
    win.run({"unscripted", "x"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), FakeWindows::kNotFound);
  }

  // The hook is consulted first; returning nullopt passes the call on to the scripts.
  win.on_run([](const FakeWindows::Call& c) -> std::optional<FakeWindows::Reply> {
    if (c.argv.size() == 2 && c.argv[0] == "echo") return FakeWindows::Reply(7, c.argv[1]);
    return std::nullopt;
  });
  ProcResult r = win.run({"echo", "hi"}, true, 5);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "hi");
  EXPECT_EQ(win.run({"net", "use"}).out, "list");  // the hook falls through

  // calls() records every run, including those that threw: net 0–1, sc 2–4, dism 5, icacls 6,
  // unscripted 7, echo 8, net 9. That makes 10, with index 5 keeping its 240-second time-out.
  auto calls = win.calls();
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[5].line(), "dism.exe");
  EXPECT_EQ(calls[5].timeout_s, 240);
  EXPECT_EQ(win.command_lines()[8], "echo hi");
}

// Protect and unprotect both count in dpapi_calls, giving 2 after one round trip.
TEST(FakeWindows, DpapiBlobsBelongToOneUser) {
  FakeWindows win;
  std::string blob = win.dpapi_protect("密钥 secret");
  EXPECT_EQ(blob.find("secret"), std::string::npos);
  // The blob must contain the fixed marker text while not containing the plain text.
  EXPECT_NE(blob.find("Marrowick"), std::string::npos);
  EXPECT_EQ(win.dpapi_unprotect(blob), "密钥 secret");
  EXPECT_EQ(win.dpapi_calls(), 2);

  // A second instance with another user must refuse the blob with exactly "DPAPI failed".
  FakeWindows other;
  other.set_user("someone-else");
  try {
    other.dpapi_unprotect(blob);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DPAPI failed");
  }
  EXPECT_THROW(win.dpapi_unprotect("not a blob"), std::runtime_error);
  // set_dpapi_fails makes protect throw too.
  win.set_dpapi_fails(true);
  EXPECT_THROW(win.dpapi_protect("x"), std::runtime_error);
}

TEST(FakeWindows, EnvironmentIsCaseInsensitiveAndExpands) {
  FakeWindows win;
  // Defaults exist before any set_env, and names match in any letter case.
  EXPECT_EQ(win.getenv("systemroot"), "C:\\Windows");
  win.set_env("Mw_Dir", "D:\\mw");
  // Only set variables are replaced; an unset name, "%%" and a lone "%" stay as written.
  EXPECT_EQ(win.expand_env("%mw_dir%\\x;%UNSET%;%%;50%"), "D:\\mw\\x;%UNSET%;%%;50%");
  win.unset_env("MW_DIR");
  EXPECT_EQ(win.getenv("Mw_Dir"), std::nullopt);
  // set_home also determines USERPROFILE, as the expansion shows.
  win.set_home("C:\\Users\\Zoë");
  EXPECT_EQ(win.expand_env("%USERPROFILE%\\Downloads"), "C:\\Users\\Zoë\\Downloads");
}

TEST(FakeWindows, DrivesOpenAndElevation) {
  FakeWindows win;
  win.set_drives("cdz");
  // Bit i stands for letter 'A' + i: c = 2, d = 3, z = 25.
  EXPECT_EQ(win.drive_mask(), (1u << 2) | (1u << 3) | (1u << 25));
  win.set_drive_type("Z:\\", 4);
  win.set_drive_type("d:\\", std::nullopt);
  // Roots match in any letter case. A listed drive with no type given reports 3. A type set to
  // nullopt reports nullopt. A letter not in the set reports 1.
  EXPECT_EQ(win.drive_type("C:\\"), 3);
  EXPECT_EQ(win.drive_type("D:\\"), std::nullopt);
  EXPECT_EQ(win.drive_type("z:\\"), 4);
  EXPECT_EQ(win.drive_type("Q:\\"), 1);

  win.open_default("C:\\a.pdf");
  // After set_open_fails_for, open_default throws for that path, and opened() lists only the opens
  // that succeeded.
  win.set_open_fails_for("C:\\b.xyz");
  EXPECT_THROW(win.open_default("C:\\b.xyz"), std::runtime_error);
  EXPECT_EQ(win.opened(), std::vector<std::string>{"C:\\a.pdf"});

  // set_elevate_result fixes the value returned; a hook set by on_elevate computes it from the
  // Elevation instead. elevations() records every call with its folder and time-out.
  win.set_elevate_result(-1223);
  EXPECT_EQ(win.run_elevated("C:\\mw.exe", "--repair-webdav", 420, "C:\\"), -1223);
  win.on_elevate([](const FakeWindows::Elevation& e) { return e.args == "ok" ? 0 : 3; });
  EXPECT_EQ(win.run_elevated("C:\\mw.exe", "ok", 420), 0);
  ASSERT_EQ(win.elevations().size(), 2u);
  EXPECT_EQ(win.elevations()[0].dir, "C:\\");
  EXPECT_EQ(win.elevations()[0].timeout_s, 420);
}

}  // namespace
}  // namespace mw
