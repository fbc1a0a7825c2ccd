// The drive's lifecycle: credentials made once and kept protected, the
// remembered port, stop and start, the settings rows and the path mapping back
// to bucket rows.
#include <gtest/gtest.h>

#include "drive_fixture.h"
#include "net/http_server.h"
#include "util/errors.h"
#include "util/secret.h"

namespace mw::test {
namespace {

using Lifecycle = DriveTest;

bool reduced_alphabet(const std::string& s) {
  for (char ch : s)
    if (!((ch >= 'a' && ch <= 'z' && ch != 'l') ||
          (ch >= 'A' && ch <= 'Z' && ch != 'I' && ch != 'O') || (ch >= '2' && ch <= '9')))
      return false;
  return true;
}

TEST_F(Lifecycle, FirstStartMakesProtectedCredentialsAndTheNextStartKeepsThemAndThePort) {
  Json i = start();
  Json c = conf();
  EXPECT_EQ(c["drive_user"], "marrowick");
  std::string stored_pass = c["drive_pass"], stored_token = c["drive_token"];
  // Both secrets sit in the configuration only in stored form.
  ASSERT_TRUE(is_stored_form(stored_pass)) << stored_pass;
  ASSERT_TRUE(is_stored_form(stored_token)) << stored_token;
  std::string plain = unprotect(stored_pass, sys);
  EXPECT_EQ(plain.size(), 20u);
  EXPECT_TRUE(reduced_alphabet(plain)) << plain;
  std::string tok = token();
  // The token is 24 characters of the URL-safe base64 alphabet.
  EXPECT_EQ(tok.size(), 24u);
  EXPECT_EQ(
      tok.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(c["drive_port"], port);
  EXPECT_NE(port, 0);
  EXPECT_EQ(i["running"], true);
  EXPECT_EQ(i["url"], "http://127.0.0.1:" + std::to_string(port) + "/dav/");
  EXPECT_EQ(i["user"], "marrowick");
  EXPECT_EQ(i["pass"], plain);
  EXPECT_FALSE(i.dump().find(tok) != std::string::npos) << "the token is never in the info";

  // Starting a running drive changes nothing.
  int saves_before = saves;
  // A second start on a running drive returns the same port and writes nothing, as the unchanged
  // save count shows.
  EXPECT_EQ(drive->start()["port"], port);
  EXPECT_EQ(saves, saves_before);

  Json s = drive->stop();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["url"], "");
  EXPECT_EQ(s["port"], port);  // the stored one

  // A fresh Drive over the same configuration reuses the stored port, password and token and does
  // not rewrite the stored password.
  drive = make_drive();
  Json again = drive->start();
  EXPECT_EQ(again["port"], port);
  EXPECT_EQ(again["pass"], plain);
  EXPECT_EQ(conf()["drive_pass"], stored_pass);
  EXPECT_EQ(token(), tok);
}

TEST_F(Lifecycle, ATakenPortIsReplacedAndStored) {
  net::HttpServer other(
      [](net::ServerRequest&, net::ServerResponse& rs) { rs.send(200, {}, "", false); },
      net::ServerOptions{});
  // Port 0 lets the system pick a free port, which the other server then holds. The drive must
  // therefore pick another and store it.
  int taken = other.bind("127.0.0.1", 0);
  set("drive_port", taken);
  start();
  EXPECT_NE(port, taken);
  EXPECT_EQ(conf()["drive_port"], port);
  EXPECT_EQ(drive->url(), "http://127.0.0.1:" + std::to_string(port) + "/dav/");
}

// Plain credentials found in the configuration keep their values but are written back in stored
// form on start.
TEST_F(Lifecycle, ReadableCredentialsOfAnEarlierVersionAreUsedAndStoredProtected) {
  set("drive_user", "old");
  set("drive_pass", "plainpass");
  set("drive_token", "plaintokenplaintoken1234");
  Json i = start();
  EXPECT_EQ(i["user"], "old");
  EXPECT_EQ(i["pass"], "plainpass");
  Json c = conf();
  ASSERT_TRUE(is_stored_form(c["drive_pass"]));
  EXPECT_EQ(unprotect(c["drive_pass"], sys), "plainpass");
  EXPECT_EQ(token(), "plaintokenplaintoken1234");
  EXPECT_TRUE(is_stored_form(c["drive_token"]));
}

TEST_F(Lifecycle, ConfigLetterRules) {
  struct Case {
    Json letter;
    std::string stored;  // "!" : refused
  } cases[] = {{"x", "X:"}, {"xy", "X:"}, {" x: ", "X:"}, {"d", "D:"},
               {"1", "!"},  {"abc", "!"}, {"", ""},       {nullptr, ""}};
  // Each case starts from Q:. x, xy and " x: " all store X:, 1 and abc are refused, and an empty
  // text or null clears the letter.
  for (const Case& k : cases) {
    set("drive_letter", "Q:");
    if (k.stored == "!") {
      try {
        drive->config(Json{{"letter", k.letter}});
        ADD_FAILURE() << "accepted " << k.letter.dump();
      } catch (const AgentError& e) {
        EXPECT_STREQ(e.what(), "盘符无效");
      }
      // A refused letter leaves the earlier one in place.
      EXPECT_EQ(conf()["drive_letter"], "Q:");
    } else {
      Json i = drive->config(Json{{"letter", k.letter}});
      EXPECT_EQ(conf()["drive_letter"], k.stored) << k.letter.dump();
      EXPECT_EQ(i["letter"], k.stored);
    }
  }
  // auto and cloud are set in one call, and cloud is stored under drive_cloud.
  Json i = drive->config(Json{{"auto", true}, {"cloud", false}});
  EXPECT_EQ(i["auto"], true);
  EXPECT_EQ(i["cloud"], false);
  EXPECT_EQ(conf()["drive_cloud"], false);
}

TEST_F(Lifecycle, MountElsewhereThanWindowsAnswersTheManualWay) {
  Json m = drive->mount();  // starts the stopped drive itself
  // Here mount hands out the URL and credentials for mounting by hand instead of mounting, so the
  // drive reports itself not mounted.
  EXPECT_EQ(m["manual"], true);
  EXPECT_EQ(m["url"], drive->url());
  EXPECT_NE(m["url"], "");
  EXPECT_EQ(m["user"], "marrowick");
  EXPECT_EQ(m["pass"].get<std::string>().size(), 20u);
  EXPECT_EQ(m["hint"],
            "macOS 可在 Finder「连接服务器」输入该地址；Linux 可用 "
            "gio mount dav://…");
  EXPECT_EQ(drive->info()["mounted"], false);
}

TEST_F(Lifecycle, PendingRowsOlderThanADayGoAtStart) {
  prov("p1", "Cloud");
  db->cd_add("p1", "old.bin", "old.bin", false, "", 10, 0, true);
  // Setting updated_at to 1 ages only the rows so far; fresh.bin is added afterwards, so only
  // old.bin is over a day old at start.
  db->x("UPDATE clouddrive SET updated_at = 1");
  db->cd_add("p1", "fresh.bin", "fresh.bin", false, "", 10, 0, true);
  start();
  EXPECT_FALSE(db->cd_get("p1", "old.bin"));
  EXPECT_TRUE(db->cd_get("p1", "fresh.bin"));
}

TEST_F(Lifecycle, DrivePathsMapBackToBucketRows) {
  prov("p1", "Cloud");
  start();
  std::string tok = token();
  set("drive_letter", "Z:");
  struct Case {
    std::string path;
    std::vector<std::string> segs;
  } cases[] = {
      {"Z:\\Cloud-testbucket\\docs\\a.txt", {"Cloud-testbucket", "docs", "a.txt"}},
      {"z:/Cloud-testbucket/a.txt", {"Cloud-testbucket", "a.txt"}},
      {"\\\\127.0.0.1@8080\\DavWWWRoot\\dav\\" + tok + "\\Cloud-testbucket\\a.txt",
       {"Cloud-testbucket", "a.txt"}},
      {"\\\\localhost@8080\\davwwwroot\\DAV\\" + tok + "..\\Cloud-testbucket\\a.txt",
       {"Cloud-testbucket", "a.txt"}},
      {"Y:\\Cloud-testbucket\\a.txt", {}},
  };
  // The letter form, forward slashes and the UNC form of the share all map to the segments below
  // the drive root. The UNC forms pass with port 8080, though the drive listens elsewhere, and in
  // the UNC form the token segment is dropped, even in other letter case and with two dots after
  // it. Another letter gives no segments.
  for (const Case& k : cases) EXPECT_EQ(drive->cloud_parts(k.path), k.segs) << k.path;

  db->cd_add("p1", "docs/a.txt", "a.txt", false, "k/a.txt", 3, 5);
  db->cd_add("p1", "docs/p.txt", "p.txt", false, "", 3, 5, true);
  // cloud_row resolves a drive path to the provider id and its row.
  auto row = drive->cloud_row("Z:\\Cloud-testbucket\\docs\\a.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first, "p1");
  EXPECT_EQ(row->second.object_key, "k/a.txt");
  EXPECT_FALSE(drive->cloud_row("Z:\\Cloud-testbucket\\docs\\p.txt"));  // no object yet
  // A folder, an unknown bucket folder, and cloud folders switched off all resolve to nothing.
  EXPECT_FALSE(drive->cloud_row("Z:\\Cloud-testbucket\\docs"));
  EXPECT_FALSE(drive->cloud_row("Z:\\Other-b\\docs\\a.txt"));
  set("drive_cloud", false);
  EXPECT_FALSE(drive->cloud_row("Z:\\Cloud-testbucket\\docs\\a.txt"));
}

}  // namespace
}  // namespace mw::test
