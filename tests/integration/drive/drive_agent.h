// The real agent with one provider on a fresh s3rver and its drive running,
// for tests that drive it with independent WebDAV clients.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "s3/s3.h"
#include "support/agent_proc.h"
#include "support/needs.h"
#include "support/s3_peer.h"
#include "support/tempdir.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace mw::test {

class DriveAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    MW_NEED_KEYRING();  // the provider's keys and the drive's credentials
    peer = std::make_unique<S3Peer>();
    launch();
    int status = 0;
    Json r = post("/api/providers",
                  {{"label", "Cloud"},
                   {"endpoint", peer->endpoint()},
                   {"bucket", "testbucket"},
                   {"access_key", peer->key()},
                   {"secret_key", peer->secret()},
                   {"style", "path"}},
                  &status);
    ASSERT_EQ(status, 200) << r;
    pid = r["provider"]["id"];
    info = get("/api/drive");
    info.erase("ok");
    ASSERT_EQ(info["running"], true) << info;
    url = info["url"];
    user = info["user"];
    pass = info["pass"];
  }
  void TearDown() override { shut(); }
  void launch() {
    a = start_agent((dir / "data").string());
    ASSERT_GT(a.port, 0);
    // The drive starts behind the start line; the first request waits for it, as the UI's does.
    get("/api/status");
  }
  void shut() {
    if (!a.proc) return;
    a.proc->signal(SIGTERM);
    EXPECT_EQ(a.proc->wait(10), 0);
    a.proc.reset();
  }
  Json post(const std::string& route, const Json& body, int* status = nullptr) {
    auto r = call(a.port, "POST", route, a.token, dump(body));
    if (status) *status = r.status;
    return parse_json(r.body);
  }
  Json get(const std::string& target) {
    return parse_json(call(a.port, "GET", target, a.token).body);
  }
  Json config_file() { return load_json(dir / "data" / "config.json"); }
  std::string bucket_url() { return url + "Cloud-testbucket/"; }
  S3 bucket() {
    return S3(Json{{"endpoint", peer->endpoint()},
                   {"bucket", "testbucket"},
                   {"access_key", peer->key()},
                   {"secret_key", peer->secret()}});
  }
  // Runs a client; its output (both streams) comes back, the status through
  // `rc`.
  std::string run(const std::vector<std::string>& argv, int* rc = nullptr, double timeout = 300) {
    PopenResult r = popen(argv, true, timeout);
    if (rc) *rc = r.status;
    return r.out + r.err;
  }
  std::vector<std::string> rclone(std::vector<std::string> args) {
    static std::string obscured;
    if (obscured.empty()) obscured = trim(run({"rclone", "obscure", pass}));
    std::vector<std::string> argv = {"rclone", "--config",        "/dev/null", "--webdav-url",
                                     url,      "--webdav-vendor", "other",     "--webdav-user",
                                     user,     "--webdav-pass",   obscured};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  TempDir dir;
  std::unique_ptr<S3Peer> peer;
  Running a;
  std::string pid, url, user, pass;
  Json info;
};

inline std::string random_bytes_of(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(g());
  return s;
}

}  // namespace mw::test
