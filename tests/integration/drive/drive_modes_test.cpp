// The data directory of a running agent whose drive has received uploads is its
// owner's alone under the usual umask: folders 0700, every file 0600, an upload's
// body from its first byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "drive_agent.h"
#include "util/crypto.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

// The one file in `folder` whose name ends in `suffix` ("" when there is none).
fs::path only_file(const fs::path& folder, const std::string& suffix) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) {
    std::string n = e.path().filename().string();
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      return e.path();
  }
  return {};
}

class DriveModes : public DriveAgent {
 protected:
  void SetUp() override {
    old_mask_ = ::umask(022);  // the agent inherits it
    DriveAgent::SetUp();
  }
  void TearDown() override {
    DriveAgent::TearDown();
    ::umask(old_mask_);
  }
  mode_t old_mask_ = 0;
};

}  // namespace

TEST_F(DriveModes, EverythingTheAgentWritesIsTheOwnersAlone) {
  fs::path data = dir / "data";
  std::string auth = user + ":" + pass;
  // One piece of a longer file: it waits in the stage for the rest.
  write_file(dir / "p2", "56789");
  EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", auth, "-T",
                 (dir / "p2").string(), "-H", "Content-Range: bytes 5-9/10",
                 bucket_url() + "pieces.txt"}),
            "201");

  // An upload whose body is still on its way: its file exists, already owner-only.
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string head = "PUT /dav/Cloud-testbucket/slow.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Authorization: Basic " + b64(auth) +
                     "\r\nContent-Length: 10\r\n\r\n01234";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  fs::path body;
  for (int i = 0; i < 100 && body.empty(); ++i) {
    body = only_file(data / "tmp" / "drive", ".part");
    if (body.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(body.empty()) << "no body file of the upload in tmp/drive";
  EXPECT_EQ(mode_of(body), 0600u) << body;
  ::close(fd);

  fs::path stage = data / "tmp" / "drive-stage";
  const struct {
    fs::path path;
    unsigned mode;
  } want[] = {
      {data, 0700u},
      {data / "cache", 0700u},
      {data / "logs", 0700u},
      {data / "tmp", 0700u},
      {data / "tmp" / "drive", 0700u},
      {stage, 0700u},
      {only_file(stage, ".part"), 0600u},
      {only_file(stage, ".json"), 0600u},
      {data / "config.json", 0600u},
      {data / "runtime.json", 0600u},
      {data / "logs" / "agent.log", 0600u},
      {data / "logs" / "webdav.log", 0600u},
      {data / "index.db", 0600u},
      {data / "index.db-wal", 0600u},
      {data / "index.db-shm", 0600u},
  };
  for (const auto& w : want) EXPECT_EQ(mode_of(w.path), w.mode) << w.path;
}
