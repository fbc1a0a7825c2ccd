// The drive of the real agent, driven by independent WebDAV clients: the
// /api/drive rows, rclone copying in and out, litmus, and curl for the raw
// cases.
#include "drive_agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

// Checks the drive rows the UI shows, stop and start, drive config and manual mount. It also
// checks that the URL and password come back unchanged after the agent restarts.
TEST_F(DriveAgent, RowsStatusStopStartAndAStableIdentityAcrossRuns) {
  EXPECT_EQ(info["user"], "marrowick");
  // The generated drive password is 20 characters long.
  EXPECT_EQ(info["pass"].get<std::string>().size(), 20u);
  int port = info["port"];
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/dav/");
  Json status_drive = get("/api/status")["drive"];
  // /api/status carries the same drive block as /api/drive once the ok field is removed.
  EXPECT_EQ(status_drive, info);
  Json c = config_file();
  std::string stored_pass = c["drive_pass"], stored_token = c["drive_token"];
  // Both secrets are stored in config.json as values beginning cred:, and the stored password
  // value is the same after the restart below.
  EXPECT_EQ(stored_pass.rfind("cred:", 0), 0u) << stored_pass;
  EXPECT_EQ(stored_token.rfind("cred:", 0), 0u) << stored_token;
  EXPECT_EQ(c["drive_port"], port);

  Json stopped = post("/api/drive/stop", Json::object());
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["url"], "");
  // Stopping keeps the port, so the next start serves the same URL.
  EXPECT_EQ(stopped["port"], port);
  EXPECT_EQ(post("/api/drive/start", Json::object())["url"], url);

  int status = 0;
  Json bad = post("/api/drive/config", {{"letter", "abc"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(bad["error"], "盘符无效") << bad;
  // A single letter is upper-cased and given a colon, so x becomes X:. A value such as abc is
  // refused just above.
  EXPECT_EQ(post("/api/drive/config", {{"letter", "x"}, {"cloud", false}})["letter"], "X:");
  EXPECT_EQ(config_file()["drive_letter"], "X:");
  EXPECT_EQ(config_file()["drive_cloud"], false);
  Json m = post("/api/drive/mount", Json::object());
  EXPECT_EQ(m["manual"], true);
  EXPECT_EQ(m["url"], url);

  // A full stop and a fresh launch on the same data directory must give back the same URL and
  // password.
  shut();
  launch();
  Json again = get("/api/drive");
  EXPECT_EQ(again["url"], url);
  EXPECT_EQ(again["pass"], pass);
  EXPECT_EQ(config_file()["drive_pass"], stored_pass);
}

TEST_F(DriveAgent, RcloneCopiesInAndOutAndTheBucketHoldsTheSameBytes) {
  fs::path in = dir / "in";
  // The names cover plain ASCII, a space, Chinese characters and a nested random file of 3 MiB
  // plus 17 bytes.
  std::map<std::string, std::string> files = {
      {"a.txt", "hello drive\n"},
      {"报告 2026.txt", "中文内容"},
      {"sub/deeper/big.bin", random_bytes_of(3 * 1048576 + 17, 7)},
  };
  for (auto& [name, data] : files) write_file(in / name, data);
  int rc = 0;
  // The :webdav: remote is set up entirely by the flags from rclone(). Cloud-testbucket is the
  // folder the drive shows for the provider labelled Cloud on bucket testbucket.
  std::string out = run(rclone({"copy", in.string(), ":webdav:Cloud-testbucket/in"}), &rc);
  ASSERT_EQ(rc, 0) << out;
  out = run(rclone({"check", in.string(), ":webdav:Cloud-testbucket/in"}), &rc);
  EXPECT_EQ(rc, 0) << out;
  fs::path back = dir / "back";
  out = run(rclone({"copy", ":webdav:Cloud-testbucket/in", back.string()}), &rc);
  ASSERT_EQ(rc, 0) << out;
  std::string device = config_file()["device_id"];
  for (auto& [name, data] : files) {
    EXPECT_EQ(read_file(back / name), data) << name;
    // Each object lands under the drive prefix, then the provider id, then this device's id, then
    // its path inside the drive folder.
    std::string key = "_marrowick/drive/" + pid + "/" + device + "/in/" + name;
    EXPECT_EQ(bucket().get_bytes(key), data) << key;
  }
  out = run(rclone({"lsf", "-R", ":webdav:Cloud-testbucket/"}), &rc);
  EXPECT_NE(out.find("in/sub/deeper/big.bin"), std::string::npos) << out;
}

TEST_F(DriveAgent, LitmusBasicAndProps) {
  // DELETE, MOVE and COPY are refused by design, so the suites stop short of a
  // full pass; what matters is which tests pass, recorded here.
  std::map<std::string, std::string> results;
  for (std::string suite : {"basic", "props"}) {
    int rc = 0;
    // Each suite in a folder of its own: the collections a suite leaves cannot
    // be deleted.
    std::string base = bucket_url() + suite + "/";
    // MKCOL creates the suite's own folder; its result is not checked.
    run({"curl", "-s", "-u", user + ":" + pass, "-X", "MKCOL", base});
    std::string out = run({"env", "TESTS=" + suite, "litmus", base, user, pass}, &rc, 120);
    // Matches litmus result lines of the form number, dot, test name, a run of dots, then the
    // outcome. Each one is recorded as suite/name mapped to its outcome.
    std::regex line(R"(\s*\d+\.\s+(\w+)\.+\s+(pass|FAIL|SKIPPED|WARNING)\b)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
      results[suite + "/" + (*it)[1].str()] = (*it)[2].str();
    std::cout << "litmus " << suite << ":\n" << out << "\n";
  }
  std::string passed, all;
  for (auto& [name, res] : results) {
    if (res == "pass") passed += name + " ";
    all += name + "=" + res + " ";
  }
  std::cout << "litmus results: " << all << "\n";
  // The passed list becomes a property in the test's report.
  RecordProperty("litmus_passed", passed);
  // Bodies are never parsed and nothing is stored, so propfind_invalid and
  // propget fail; MKCOL and PUT make missing parents, so the *_no_parent tests
  // fail too.
  for (std::string must :
       {"basic/begin", "basic/put_get", "basic/put_get_utf8_segment", "basic/mkcol",
        "basic/mkcol_again", "basic/mkcol_over_plain", "props/propfind_d0", "props/propset",
        "props/prophighunicode", "props/propmanyns"})
    EXPECT_EQ(results[must], "pass") << must << "\npassed: " << passed;
}

TEST_F(DriveAgent, CurlRawCases) {
  std::string auth = user + ":" + pass;
  int rc = 0;
  write_file(dir / "body.bin", random_bytes_of(700000, 3));
  // -T uploads the file with PUT, and the chunked header makes curl send it in chunks without a
  // Content-Length.
  std::string code = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", auth, "-T",
                          (dir / "body.bin").string(), "-H", "Transfer-Encoding: chunked",
                          bucket_url() + "chunked.bin"},
                         &rc);
  EXPECT_EQ(code, "201");
  // -r 100-199 asks for the 100 bytes at offsets 100 to 199.
  run({"curl", "-s", "-u", auth, "-r", "100-199", "-o", (dir / "got.bin").string(),
       bucket_url() + "chunked.bin"});
  EXPECT_EQ(read_file(dir / "got.bin"), read_file(dir / "body.bin").substr(100, 100));
  // Two Content-Range pieces of a new file.
  write_file(dir / "p1", "01234");
  write_file(dir / "p2", "56789");
  // The second half is sent first; the file reads whole only after both pieces have arrived.
  EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", auth, "-T",
                 (dir / "p2").string(), "-H", "Content-Range: bytes 5-9/10",
                 bucket_url() + "pieces.txt"}),
            "201");
  EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", auth, "-T",
                 (dir / "p1").string(), "-H", "Content-Range: bytes 0-4/10",
                 bucket_url() + "pieces.txt"}),
            "201");
  EXPECT_EQ(run({"curl", "-s", "-u", auth, bucket_url() + "pieces.txt"}), "0123456789");
  // A range whose end comes before its start is refused with 416.
  EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", auth, "-H",
                 "Range: bytes=5-2", bucket_url() + "pieces.txt"}),
            "416");
  // --path-as-is keeps the .. in the URL so the server meets it itself; 404 shows it is not
  // resolved back into the bucket folder.
  EXPECT_EQ(run({"curl", "-s", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", "-u", auth,
                 url + "Cloud-testbucket/../Cloud-testbucket/pieces.txt"}),
            "404");
  // A request with no credentials at all gets 401.
  EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url}), "401");
  std::string log = read_file(dir / "data" / "logs" / "webdav.log");
  // The drive writes one line per request to webdav.log, giving the method, the path and the
  // status.
  EXPECT_NE(log.find("PUT /dav/Cloud-testbucket/pieces.txt -> 201"), std::string::npos) << log;
}

}  // namespace
