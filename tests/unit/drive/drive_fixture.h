// A running drive over a temporary data folder: an index with providers on a
// shared s3rver, an in-memory configuration, a credential store in memory, and
// HTTP helpers that talk to the server as a WebDAV client would.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "drive/drive.h"
#include "localdb/db.h"
#include "net/http_client.h"
#include "support/s3_peer.h"
#include "support/tempdir.h"
#include "sys/sys.h"
#include "util/crypto.h"
#include "util/json.h"

namespace mw::test {

// The real system with a credential store that lives in memory.
class MemCreds : public SysWrapper {
 public:
  MemCreds() : SysWrapper(sys_default()) {}
  void cred_put(const std::string& n, const std::string& s) override {
    std::lock_guard<std::mutex> g(mu_);
    items_[n] = s;
  }
  std::optional<std::string> cred_get(const std::string& n) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = items_.find(n);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void cred_del(const std::string& n) override {
    std::lock_guard<std::mutex> g(mu_);
    items_.erase(n);
  }
  std::string home = "";
  std::string home_dir() override { return home.empty() ? SysWrapper::home_dir() : home; }
  // When set, the disk of the data folder has this many bytes free.
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> free_space(const std::string& p) override {
    return free_bytes ? free_bytes : SysWrapper::free_space(p);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

// The ETag of a size and a time, as the drive forms it.
inline std::string etag_of(std::int64_t size, std::int64_t mtime) {
  char b[64];
  std::snprintf(b, sizeof b, "\"%llx-%llx\"", (unsigned long long)size, (unsigned long long)mtime);
  return b;
}

class DriveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new S3Peer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    env = std::make_unique<ScopedEnv>("MW_HOME", (dir / "home").c_str());
    DBOptions o;
    o.protect = [](const std::string& s) { return s.empty() ? s : "t:" + s; };
    o.unprotect = [](const std::string& s) { return s.rfind("t:", 0) == 0 ? s.substr(2) : ""; };
    db = std::make_unique<DB>(dir / "index.db", o);
    config = Json{{"device_id", "pc0123456789abcdef"}};
    drive = make_drive();
  }
  void TearDown() override {
    if (drive) drive->stop();
  }

  std::unique_ptr<Drive> make_drive() {
    DriveHost h;
    h.cfg = [this] {
      std::lock_guard<std::mutex> g(mu);
      return config;
    };
    h.update_file = [this](const std::function<void(Json&)>& fn) {
      std::lock_guard<std::mutex> g(mu);
      fn(config);
      ++saves;
      return config;
    };
    h.save = [this](const Json& pairs) {
      std::lock_guard<std::mutex> g(mu);
      for (auto it = pairs.begin(); it != pairs.end(); ++it) config[it.key()] = it.value();
      return config;
    };
    h.db = [this]() -> DB& { return *db; };
    h.sys = &sys;
    return std::make_unique<Drive>(std::move(h));
  }

  void set(const std::string& key, const Json& v) {
    std::lock_guard<std::mutex> g(mu);
    config[key] = v;
  }
  Json conf() {
    std::lock_guard<std::mutex> g(mu);
    return config;
  }

  // A provider on the shared peer's bucket.
  void prov(const std::string& id, const std::string& label, Json extra = Json::object()) {
    Json m{{"id", id},
           {"label", label},
           {"endpoint", peer_->endpoint()},
           {"bucket", "testbucket"},
           {"access_key", peer_->key()},
           {"secret_key", peer_->secret()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    db->savep(m);
  }

  // Starts the drive; returns its info.
  Json start() {
    Json i = drive->start();
    port = i["port"].get<int>();
    user = i["user"];
    pass = i["pass"];
    return i;
  }
  std::string token() { return drive_token_of(conf()); }
  std::string drive_token_of(const Json& c);

  struct Reply {
    int status = 0;
    std::string body;
    net::ClientResponse raw;
    std::string h(const std::string& n) const { return raw.header(n); }
  };
  // One request to the drive; with `auth` the drive's Basic credentials are
  // sent.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             net::Headers headers = {}, bool auth = true) {
    net::ClientRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    r.headers = std::move(headers);
    if (auth) r.headers.push_back({"Authorization", "Basic " + b64(user + ":" + pass)});
    r.body = body;
    r.head = method == "HEAD";
    r.read_timeout = 20;
    Reply out;
    out.raw = net::fetch(r);
    out.status = out.raw.status;
    out.body = out.raw.body;
    return out;
  }
  // Bytes of an object in the shared bucket.
  std::string object(const std::string& key);
  void put_object(const std::string& key, const std::string& bytes);

  static S3Peer* peer_;
  TempDir dir;
  MemCreds sys;
  std::unique_ptr<ScopedEnv> env;
  std::unique_ptr<DB> db;
  std::mutex mu;
  Json config;
  int saves = 0;
  std::unique_ptr<Drive> drive;
  int port = 0;
  std::string user, pass;
};

}  // namespace mw::test
