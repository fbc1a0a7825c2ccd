// Mapping the drive on a fake Windows: letters, the six targets, the two attempts,
// the probe of a mapped letter, stale mappings, other programs' mappings, error
// texts and the masking of the password and the token.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "drive/mapping.h"
#include "util/errors.h"
#include "windows_fixture.h"

namespace mw::test {
namespace {

using Mount = WinDriveTest;

// Runs one mount that is expected to throw an AgentError and returns its message; if mount returns
// normally the test is marked failed and the empty result makes the caller's text checks fail as
// well.
std::string error_of(Drive& d) {
  try {
    d.mount();
  } catch (const AgentError& e) {
    return e.what();
  }
  ADD_FAILURE() << "mount succeeded";
  return "";
}

// Shared by the mount failure test and the translation table so both expect the same wording for
// system error 85.
const char* const k85 = "盘符已被占用，请在「虚拟磁盘」页换一个盘符，或先卸载原来的网络盘。";

TEST_F(Mount, TriesTheSixTargetsInOrderAndStoresTheLetterThatWorked) {
  start();
  // Only a remote that names localhost and carries the token maps, so the first four targets fail
  // with code 67 and the fifth succeeds, which ends the search before the sixth target is tried.
  win.on_map([&](const FakeWindows::MapCall& m) {
    if (m.remote.find("localhost") != std::string::npos &&
        m.remote.find(token) != std::string::npos)
      return Sys::MapResult{};
    return Sys::MapResult{67, "The network name cannot be found."};
  });
  Json i = drive->mount();
  std::string p = std::to_string(port);
  // The expected order: three targets without the token (IP URL, localhost URL, UNC with @port),
  // then the two URL targets with the token; the list stops at five because the fifth one
  // succeeded.
  std::vector<std::string> want = {
      "Z: http://127.0.0.1:" + p + "/dav/",
      "Z: http://localhost:" + p + "/dav/",
      "Z: \\\\127.0.0.1@" + p + "\\dav",
      "Z: http://127.0.0.1:" + p + "/dav/" + token + "/",
      "Z: http://localhost:" + p + "/dav/" + token + "/",
  };
  EXPECT_EQ(remotes(), want);
  // Every attempt, with or without the token in the remote, passes the same user and password.
  for (const auto& m : win.maps()) {
    EXPECT_EQ(m.user, "marrowick");
    EXPECT_EQ(m.pass, pass);
  }
  EXPECT_EQ(conf()["drive_letter"], "Z:");
  EXPECT_EQ(i["letter"], "Z:");
  // The log names the successful target with the token replaced by *** and labels its session
  // kind; neither the token nor the password may appear anywhere in it.
  std::string log = agent_log();
  EXPECT_NE(log.find("dav: mounted Z: -> http://localhost:" + p + "/dav/***/ (本机安全会话)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(pass), std::string::npos);
  // No command line ever carries the password.
  for (const auto& l : win.command_lines()) EXPECT_EQ(l.find(pass), std::string::npos) << l;
}

TEST_F(Mount, FailsOnEveryTargetTwiceAndNamesEachDistinctReasonOnce) {
  start();
  // Localhost targets fail with 1219 and a text that repeats the remote, which may hold the token,
  // and the password, so the error and the log must mask both; the other targets fail with 85.
  win.on_map([&](const FakeWindows::MapCall& m) {
    // The system's text echoes what it was given, secrets included.
    if (m.remote.find("localhost") != std::string::npos)
      return Sys::MapResult{1219, "Multiple connections to " + m.remote + " by " + m.pass};
    return Sys::MapResult{85, "The local device name is already in use."};
  });
  std::string err = error_of(*drive);
  // 12 = 2 attempts x 6 targets on the single free letter Z:.
  EXPECT_EQ(win.maps().size(), 12u);  // two attempts, one letter, six targets
  // The raw part shows the code in the tool's shape, "System error 85 has occurred." and a blank
  // line, ahead of the text the fake returned.
  std::string m85 = std::string("本机账号：") + k85 +
                    "\nWindows 原始错误：System error 85 has occurred.\n\nThe local device name "
                    "is already in use.";
  // rfind with position 0 is a prefix check: the error opens with the first reason, and a blank
  // line separates it from the next.
  EXPECT_EQ(err.rfind(m85 + "\n\n", 0), 0u) << err;
  // The same 85 reason is reported again under the network-path label, so a reason is listed per
  // label.
  EXPECT_NE(err.find("网络路径：" + std::string(k85)), std::string::npos);
  EXPECT_NE(err.find("本机安全会话：该盘符已被其他账号连接。"), std::string::npos);
  // The 1219 reason arises on both attempts, yet under this label it is written only once: a
  // reason already listed for a label is not repeated.
  std::size_t first = err.find("本机账号：该盘符已被其他账号连接。");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(err.find("本机账号：该盘符已被其他账号连接。", first + 1), std::string::npos);
  EXPECT_EQ(err.find(token), std::string::npos) << err;
  EXPECT_EQ(err.find(pass), std::string::npos) << err;
  std::string log = agent_log();
  EXPECT_NE(log.find("dav: mount attempt 2 Z: "), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(pass), std::string::npos);
  // A failed mount leaves no letter stored.
  EXPECT_FALSE(conf().contains("drive_letter"));
}

TEST_F(Mount, AStoredLetterTakenByALocalDiskIsTriedThenTheFreeOne) {
  start();
  set("drive_letter", "Z:");
  // C: and Z: are taken by local drives, and the fake refuses every mapping on Z: with code 85.
  win.set_drives("CZ");
  win.on_map([&](const FakeWindows::MapCall& m) {
    return m.letter == "Z:" ? Sys::MapResult{85, "in use"} : Sys::MapResult{};
  });
  drive->mount();
  std::vector<std::string> r = remotes();
  ASSERT_EQ(r.size(), 7u);
  // The stored letter is tried once with all six targets (six calls, not twelve); the mount then
  // moves to Y:, the letter chosen with C: and Z: taken, where the first target succeeds.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(r[k].substr(0, 2), "Z:");
  EXPECT_EQ(r[6].substr(0, 2), "Y:");
  // The letter that worked replaces the stored one.
  EXPECT_EQ(conf()["drive_letter"], "Y:");
}

TEST_F(Mount, ALetterHeldByAnotherServerIsNeitherRemovedNorTaken) {
  start();
  set("drive_letter", "Z:");
  win.set_drives("CZ");
  // Z: already maps a different server, so it is neither deleted nor tried: the only map call goes
  // to Y:.
  win.set_remote("Z:", "\\\\fileserver\\dav");
  drive->mount();
  EXPECT_EQ(remotes(),
            std::vector<std::string>{"Y: http://127.0.0.1:" + std::to_string(port) + "/dav/"});
  EXPECT_EQ(win.net_remote("Z:"), "\\\\fileserver\\dav");
  for (const auto& l : win.command_lines()) EXPECT_EQ(l.find("Z: /delete"), std::string::npos);
  // unmount leaves it alone too, and keeps the stored letter.
  set("drive_letter", "Z:");
  // The delete command is scripted so that it would succeed if issued; the count of zero below
  // shows unmount never issues it for a letter that maps another server.
  win.script({kSys32 + "net.exe", "use", "Z:", "/delete", "/y"}, FakeWindows::Reply(0));
  drive->unmount();
  EXPECT_EQ(count(kSys32 + "net.exe use Z: /delete /y"), 0);
  EXPECT_EQ(conf()["drive_letter"], "Z:");
}

TEST_F(Mount, UnmountRemovesOnlyThisServersMappingAndKeepsTheLetter) {
  start();
  set("drive_letter", "X:");
  // A mapping of this server, here the UNC form with the token, is the kind unmount deletes.
  win.set_remote("X:", unc() + "\\" + token);
  win.script({kSys32 + "net.exe", "use", "X:", "/delete", "/y"}, FakeWindows::Reply(0));
  drive->unmount();
  EXPECT_EQ(count(kSys32 + "net.exe use X: /delete /y"), 1);
  // The fake also drops the mapping once the delete ran.
  EXPECT_FALSE(win.net_remote("X:"));
  EXPECT_EQ(conf()["drive_letter"], "X:");
}

TEST_F(Mount, NoLetterStoredAndNoneFreeFailsAtOnce) {
  start();
  // With C: through Z: occupied the mount fails before any map call, so A: and B: are not offered
  // as free letters.
  win.set_drives("CDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(error_of(*drive), "没有可用的盘符，请在「虚拟磁盘」页指定一个未被占用的盘符");
  EXPECT_TRUE(win.maps().empty());
}

TEST_F(Mount, AMappedLetterThatCannotBeListedIsReportedWithTheNewRequestLogLines) {
  start();
  // The request log already holds a line before the mount, and the error must quote only what was
  // written after it.
  auto webdav_log = dir / "home" / "logs" / "webdav.log";
  write_file(webdav_log, "old line\n");
  // Shared by pointer and captured by value, because listing calls keep running after the mount
  // gives up; the test waits at its end until the counter is back to zero.
  auto lines_left = std::make_shared<std::atomic<int>>(0);
  // Each letter that maps but cannot be listed is unmapped, so the delete must be scripted; twelve
  // deletes follow from two attempts x six targets.
  win.script({kSys32 + "net.exe", "use", "Z:", "/delete", "/y"}, FakeWindows::Reply(0));
  // Every successful mapping appends two request lines separated by a blank line, standing for
  // what the server logged while the letter was probed.
  win.on_map([&](const FakeWindows::MapCall&) {
    std::FILE* f = std::fopen(webdav_log.c_str(), "ab");
    std::fputs("PROPFIND /dav/ 401\n\nPROPFIND /dav/ 207\n", f);
    std::fclose(f);
    return Sys::MapResult{};
  });
  win.on_list([lines_left](const std::string& root) {
    // Only listings rooted at Z: are slowed; any other root returns at once.
    if (root.rfind("Z:", 0) != 0) return;
    ++*lines_left;
    // 400 ms is past the listing timeout of 20 s scaled by 0.01, which is 200 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past 20 s x 0.01
    --*lines_left;
  });
  std::string err = error_of(*drive);
  // The quoted request lines appear without the blank line between them and without the line
  // written before the mount.
  EXPECT_EQ(err.rfind("本机账号：已连接但打开失败（打开盘符超时）\nPROPFIND /dav/ 401\nPROPFIND "
                      "/dav/ 207\n\n",
                      0),
            0u)
      << err;
  EXPECT_EQ(err.find("old line"), std::string::npos);
  // Each connected-but-unusable letter is unmapped again.
  EXPECT_EQ(count(kSys32 + "net.exe use Z: /delete /y"), 12);
  while (lines_left->load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(Mount, AListingErrorIsTheReasonAndAnEmptyOneSaysSo) {
  start();
  int n = 0;
  // The first listing fails with a text and every later one with an empty text, which is reported
  // as "无返回"; the two reasons differ, so both open the error.
  win.on_list([&n](const std::string&) {
    if (n++ == 0) throw std::runtime_error("Access is denied.");
    throw std::runtime_error("");
  });
  std::string err = error_of(*drive);
  EXPECT_EQ(
      err.rfind(
          "本机账号：已连接但打开失败（Access is denied.）\n\n本机账号：已连接但打开失败（无返回）",
          0),
      0u)
      << err;
}

TEST_F(Mount, StaleMappingsOfThisServerAreRemovedOthersStay) {
  start();
  std::string p = std::to_string(port);
  // The net use listing, with CRLF line ends, shows four mappings: X: is this server's with the
  // token and Unavailable, W: is the same host on port+1, V: is another server, and U: is this
  // port but a path that only starts with "dav".
  std::string listing =
      "New connections will not be remembered.\r\n\r\n"
      "Status       Local     Remote                    Network\r\n"
      "-------------------------------------------------------------------------------\r\n"
      "Unavailable  X:        \\\\127.0.0.1@" +
      p + "\\DavWWWRoot\\dav\\" + token +
      "     Web Client Network\r\n"
      "OK           W:        \\\\127.0.0.1@" +
      std::to_string(port + 1) +
      "\\DavWWWRoot\\dav     Web Client Network\r\n"
      "OK           V:        \\\\nas\\dav                Microsoft Windows Network\r\n"
      "OK           U:        \\\\127.0.0.1@" +
      p +
      "\\david     Web Client Network\r\n"
      "The command completed successfully.\r\n";
  win.script({kSys32 + "net.exe", "use"}, FakeWindows::Reply(0, listing));
  win.set_remote("X:", "\\\\127.0.0.1@" + p + "\\DavWWWRoot\\dav\\" + token);
  win.set_remote("W:", "\\\\127.0.0.1@" + std::to_string(port + 1) + "\\DavWWWRoot\\dav");
  win.set_remote("V:", "\\\\nas\\dav");
  win.set_remote("U:", "\\\\127.0.0.1@" + p + "\\david");
  // Every letter's delete is scripted, so any delete the cleanup issued would succeed and be
  // counted; only the count for X: may be one.
  for (std::string l : {"X:", "W:", "V:", "U:", "Z:"})
    win.script({kSys32 + "net.exe", "use", l, "/delete", "/y"}, FakeWindows::Reply(0));
  drive->mount();
  EXPECT_EQ(count(kSys32 + "net.exe use X: /delete /y"), 1);
  for (std::string l : {"W:", "V:", "U:"})
    EXPECT_EQ(count(kSys32 + "net.exe use " + l + " /delete /y"), 0) << l;
  std::string log = agent_log();
  // The cleanup log quotes the listing line of the removed letter, and the next check shows the
  // token in that line is masked.
  EXPECT_NE(log.find("dav: cleanup stale X: Unavailable  X:"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(Mount, AWebClientThatWillNotRunIsReportedAndTheTargetsAreStillTried) {
  start();
  // WebClient reports STOPPED and its start command exits with 2 and a system error on stderr.
  running("WebClient", "STOPPED");
  win.script({kSys32 + "net.exe", "start", "WebClient"},
             FakeWindows::Reply(2, "", "System error 1058 has occurred."));
  // Code 67 with any text translates to the WebDAV refusal message under the local-account label.
  win.on_map([](const FakeWindows::MapCall&) { return Sys::MapResult{67, "x"}; });
  std::string err = error_of(*drive);
  EXPECT_EQ(
      err.rfind("WebClient 启动失败（退出码 2）：System error 1058 has occurred.\n现场状态："
                "MRxDAV RUNNING / WebClient STOPPED\n\n本机账号：Windows 拒绝创建 WebDAV 连接。",
                0),
      0u)
      << err;
  // A WebClient that cannot be started does not stop the search: all twelve map calls still
  // happen.
  EXPECT_EQ(win.maps().size(), 12u);
}

TEST_F(Mount, AMappingCallThatHangsEndsTheMountWithoutSecrets) {
  start();
  // Set to false only when the hung call finally returns; the test waits on it at its end so the
  // call does not outlive the test.
  auto busy = std::make_shared<std::atomic<bool>>(true);
  win.on_map([busy](const FakeWindows::MapCall&) {
    // 900 ms is past the mapping timeout of 60 s scaled by 0.01, which is 600 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));  // past 60 s x 0.01
    *busy = false;
    return Sys::MapResult{};
  });
  std::string err = error_of(*drive);
  EXPECT_EQ(err.rfind("映射网络驱动器超时（60 秒）", 0), 0u) << err;
  // A timed-out mapping ends the whole mount, so no further target or attempt follows the first
  // call.
  EXPECT_EQ(win.maps().size(), 1u);
  while (busy->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(Mount, MountedMeansAnyNetworkDriveOnTheLetter) {
  start();
  set("drive_letter", "Q:");
  EXPECT_FALSE(drive->mounted());
  // Drive type 4 on the stored letter counts as mounted whatever remote it maps; no type, or a
  // failing query, counts as not mounted.
  win.set_drive_type("Q:\\", 4);
  EXPECT_TRUE(drive->mounted());
  win.set_drive_type("Q:\\", std::nullopt);  // asking fails
  EXPECT_FALSE(drive->mounted());
}

TEST_F(Mount, TheStoredLetterNamesDrivePathsOnlyWhileItMapsThisServer) {
  start();
  set("drive_letter", "Z:");
  // A drive path yields its parts only while the stored letter maps this server; an unmapped
  // letter or one mapping another server gives an empty result.
  EXPECT_TRUE(drive->cloud_parts("Z:\\Cloud-b\\a.txt").empty());
  win.set_remote("Z:", "\\\\nas\\dav");
  EXPECT_TRUE(drive->cloud_parts("Z:\\Cloud-b\\a.txt").empty());
  win.set_remote("Z:", unc());
  EXPECT_EQ(drive->cloud_parts("Z:\\Cloud-b\\a.txt"), (std::vector<std::string>{"Cloud-b", "a.txt"}));
}

TEST_F(Mount, TheAgentsStopRemovesItsOwnMappingOnly) {
  start();
  set("drive_letter", "Z:");
  win.script({kSys32 + "net.exe", "use", "Z:", "/delete", "/y"}, FakeWindows::Reply(0));
  win.set_remote("Z:", "\\\\nas\\dav");
  // The letter maps another server, so nothing is deleted; the http URL form of this server below
  // is recognised as its own and removed.
  drive->unmap_own();
  EXPECT_EQ(count(kSys32 + "net.exe use Z: /delete /y"), 0);
  win.set_remote("Z:", "http://127.0.0.1:" + std::to_string(port) + "/dav/");
  drive->unmap_own();
  EXPECT_EQ(count(kSys32 + "net.exe use Z: /delete /y"), 1);
  EXPECT_FALSE(win.net_remote("Z:"));
}

TEST_F(Mount, AutoMountMapsOnceAfterStartAndLogsAFailure) {
  // Polls up to 1000 times 10 ms, about 10 s, and returns the last result so a timeout fails the
  // expectation.
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  set("drive_auto", true);
  start();
  EXPECT_TRUE(eventually([&] { return conf()["drive_letter"] == "Z:"; }));
  // Exactly one map call shows the automatic mount ran once after start.
  drive.reset();  // joins the mw-auto-mount thread
  EXPECT_EQ(win.maps().size(), 1u);

  env.reset();  // restores MW_HOME before SetUp sets it again
  SetUp();      // a second drive over the same configuration
  win.set_drives("CDEFGHIJKLMNOPQRSTUVWXYZ");
  set("drive_letter", "");
  start();
  // The automatic mount has no caller to throw to, so its failure ends up in the agent log with
  // the "auto mount:" prefix.
  EXPECT_TRUE(eventually(
      [&] { return agent_log().find("auto mount: 没有可用的盘符") != std::string::npos; }));
  drive.reset();
}

TEST_F(Mount, AStopDuringTheAutoMountDoesNotStartTheServerAgain) {
  set("drive_auto", true);
  // Twenty start and stop rounds race the mw-auto-mount thread so that stops fall both before and
  // after it maps.
  for (int round = 0; round < 20; ++round) {
    start();
    drive->stop();  // often before mw-auto-mount gets to map
  }
  drive->stop();
  // An empty URL after the last stop shows the auto-mount thread did not start the server again
  // behind it.
  EXPECT_EQ(drive->url(), "");  // nothing started the server behind the last stop
  drive.reset();                // joins mw-auto-mount
  // "Resource deadlock" is the text of the error std::thread::join raises when a thread joins
  // itself.
  EXPECT_EQ(agent_log().find("Resource deadlock"), std::string::npos);
}

TEST(NetErr, TranslatesTheToolsAndTheSystemsTexts) {
  // out and err are the tool's stdout and stderr, code its exit status, want the translated text.
  struct Case {
    std::string out, err;
    int code;
    std::string want;
  } cases[] = {
      {"", "System error 85 has occurred.\r\n\r\nThe local device name is already in use.", 2,
       std::string(k85) +
           "\nWindows 原始错误：System error 85 has occurred.\r\n\r\nThe local device name is "
           "already in use."},
      {"发生系统错误 1219。\r\n\r\n不允许一个用户使用一个以上用户名与服务器或共享资源的多重连接。",
       "", 2,
       "该盘符已被其他账号连接。请先断开原有连接，再回到麦洛维挂载。\nWindows "
       "原始错误：发生系统错误 1219。\r\n\r\n不允许一个用户使用一个以上用户名与服务器或共享资源的"
       "多重连接。"},
      {"", "系统错误：67", 2,
       "Windows 拒绝创建 WebDAV 连接。本次已自动尝试本机账号和免密安全会话；若两种都失败，通常是 "
       "WebClient / MRxDAV "
       "被系统策略、安全软件或代理设置拦截。可重启电脑后重试，并复制诊断查看每种方式的结果。\nWindo"
       "ws 原始错误：系统错误：67"},
      {"", "SYSTEM ERROR 1244 has occurred.", 2,
       "当前登录账号无权映射网络驱动器。请用管理员账号安装并启动麦洛维。\nWindows 原始错误：SYSTEM "
       "ERROR 1244 has occurred."},
      {"", "System error 53 has occurred.", 2,
       "Windows 返回错误 53：System error 53 has occurred."},
      {"The syntax of this command is:\r\n\r\nNET USE\r\n[devicename | *] [\\\\computername]", "",
       1, "Windows 拒绝了挂载参数，请重新选择盘符后再试。"},
      {"", "", 2, "挂载失败（2）"},
      {"some other text", "  ", 1, "some other text"},
  };
  // The cases show that known codes (85, 1219, 67, 1244) are matched in English or Chinese and in
  // any case, an unknown number gets the generic "Windows 返回错误 N" form, a usage text becomes the
  // parameter message, no text at all gives the exit code, and blank stderr falls back to stdout
  // as is.
  for (const Case& k : cases) EXPECT_EQ(mapping::neterr(k.out, k.err, k.code), k.want) << k.err;
}

TEST(NetErr, LongRunsInTheToolsOutputAreReadInOnePass) {
  // Runs that a matcher recursing per character could not have walked.
  std::string spaced = "System error" + std::string(60000, ' ') + ":\t" + "53";
  // 60000 spaces between "System error" and ":\t53" are still crossed to reach 53.
  EXPECT_EQ(mapping::neterr("", spaced, 2), "Windows 返回错误 53：" + spaced);
  // Only the first nine digits are read: 60000 zeros followed by 67 yields 0.
  EXPECT_EQ(mapping::system_error_number("系统错误 " + std::string(60000, '0') + "67"), 0);
  // "system errors" is not the phrase, so no number is read.
  EXPECT_EQ(mapping::system_error_number("system errors 5"), std::nullopt);
  // A phrase followed by no number is skipped and the next occurrence is read.
  EXPECT_EQ(mapping::system_error_number("system error x, system error 7"), 7);
  // Nine digits kept from fourteen: 12345678901234 gives 123456789.
  EXPECT_EQ(mapping::system_error_number("system error 12345678901234"), 123456789);
  // A letter counts only when it follows whitespace, is followed by a colon and then whitespace,
  // as in "x:\t"; "AZ:", "_Q:", "1Q:" and a "Q:" ending the line are not letters.
  struct Case {
    std::string line;
    std::optional<char> letter;
  } cases[] = {
      {"OK           Z:        \\\\127.0.0.1@8080\\DavWWWRoot\\dav", 'Z'},
      {"Unavailable  x:\t\\\\localhost@8080\\dav", 'x'},
      {"            \\\\127.0.0.1@8080\\dav  Web Client Network", std::nullopt},
      {"AZ: \\\\127.0.0.1@8080\\dav", std::nullopt},
      {"_Q: 1Q: Q:", std::nullopt},
      {std::string(60000, 'a') + " Y: x", 'Y'},
  };
  // Failure messages show at most 60 characters of the line, which keeps the 60000-character case
  // readable.
  for (const Case& k : cases)
    EXPECT_EQ(mapping::drive_in_line(k.line), k.letter) << k.line.substr(0, 60);
}

// Tool outputs are read by plain scanning: a run of 200 000 digits once overflowed the
// stack of the pattern matcher that read them (it recursed once per character).
TEST(WindowsText, LongNumbersInToolOutputsAreReadWithoutExhaustingTheStack) {
  // "1" and 200000 zeros: the first nine digits give 100000000.
  const std::string digits = "1" + std::string(200000, '0');
  std::string text = "System error " + digits + " has occurred.";
  EXPECT_EQ(mapping::neterr("", text, 2), "Windows 返回错误 100000000：" + text);

  FakeWindows win;
  // The value is "0x2" and 200000 zeros; eight hex digits are kept, so it reads as 0x20000000.
  win.script({kSys32 + "reg.exe", "query", winclient::kParamsKey, "/v", "BasicAuthLevel"},
             FakeWindows::Reply(0, "    BasicAuthLevel    REG_DWORD    0x2" +
                                       std::string(200000, '0') + "\r\n"));
  EXPECT_EQ(winclient::basic_level(win), 0x20000000);
}

TEST(WindowsText, ReadsTheSystemErrorAndTheDwordWhereverTheyStand) {
  // Between the phrase and the number may stand whitespace including CR and LF and at most one
  // colon, ASCII or full-width; two colons or "errors" leave the text untranslated.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"System error 53 has occurred.", "Windows 返回错误 53：System error 53 has occurred."},
      {"SYSTEM ERROR:53", "Windows 返回错误 53：SYSTEM ERROR:53"},
      {"x system error\t\r\n ：  53", "Windows 返回错误 53：x system error\t\r\n ：  53"},
      {"system error x, system error 53", "Windows 返回错误 53：system error x, system error 53"},
      {"系统错误53", "Windows 返回错误 53：系统错误53"},
      {"System error 1234567890123", "Windows 返回错误 123456789：System error 1234567890123"},
      {"System error :: 53", "System error :: 53"},
      {"System errors 53", "System errors 53"},
  };
  for (const Case& k : cases) EXPECT_EQ(mapping::neterr("", k.text, 2), k.want) << k.text;

  // The value is read after "REG_DWORD", whitespace and a lowercase "0x" with at least one hex
  // digit; a bare "0x" is passed over for a later match, while no whitespace, "0X" or another type
  // read as 0.
  struct Dword {
    std::string out;
    long want;
  } dwords[] = {
      {"BasicAuthLevel    REG_DWORD    0x2", 2},
      {"REG_DWORD 0x REG_DWORD\t0xAbC", 0xabc},
      {"REG_DWORD0x2", 0},
      {"REG_DWORD    0X2", 0},
      {"REG_SZ    0x2", 0},
  };
  // A fresh fake per case, so each scripted reply is the only one the query can see.
  for (const Dword& k : dwords) {
    FakeWindows win;
    win.script({kSys32 + "reg.exe", "query", winclient::kParamsKey, "/v", "BasicAuthLevel"},
               FakeWindows::Reply(0, k.out));
    EXPECT_EQ(winclient::basic_level(win), k.want) << k.out;
  }
}

TEST(Mapping, KnowsThisServersRemoteNames) {
  struct Case {
    std::string remote;
    bool ours;
  } cases[] = {
      {"\\\\127.0.0.1@8080\\DavWWWRoot\\dav", true},
      {"\\\\localhost@8080\\dav\\tok", true},
      {"http://127.0.0.1:8080/dav/", true},
      {"HTTP://LOCALHOST:8080/DAV/tok/", true},
      {"\\\\127.0.0.1@SSL@8080\\dav", true},
      {"\\\\127.0.0.1@8081\\dav", false},
      {"\\\\127.0.0.1@8080\\davx", false},
      {"\\\\127.0.0.2@8080\\dav", false},
      {"\\\\nas\\dav", false},
      {"\\\\127.0.0.1@8080", false},
      {"", false},
  };
  for (const Case& k : cases) EXPECT_EQ(mapping::is_ours(k.remote, 8080), k.ours) << k.remote;
}

}  // namespace
}  // namespace mw::test
