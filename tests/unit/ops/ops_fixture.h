// A small world for the offload operations: an index in a temporary folder (keys kept
// behind a reversible test codec), an optional fake service with a live login, and
// helpers to register providers and make files.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "localdb/db.h"
#include "ops/ops.h"
#include "remote/api.h"
#include "support/fake_service.h"
#include "support/s3_peer.h"
#include "support/tempdir.h"
#include "util/json.h"

namespace mw::test {

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<ScopedEnv>("MW_HOME", (dir / "home").c_str());
    DBOptions o;
    o.protect = [](const std::string& s) { return s.empty() ? s : "t:" + s; };
    o.unprotect = [](const std::string& s) { return s.rfind("t:", 0) == 0 ? s.substr(2) : ""; };
    db = std::make_unique<DB>(dir / "index.db", o);
    api = std::make_shared<remote::Api>();
  }

  ops::Host host() {
    return ops::Host{*db, sys_default(), [this] { return api; }, [this] { return config; },
                     [this] { return roots; }};
  }

  // Starts the fake service and logs in, so cloud states and logs are accepted.
  void serve() {
    svc = std::make_unique<FakeService>();
    api = std::make_shared<remote::Api>(svc->url(), "", "pc0123456789abcdef");
    api->login("u@x", "pw", Json{{"id", "pc0123456789abcdef"}, {"name", "t"}, {"type", "pc"}, {"os", "Linux"}});
  }

  // A provider on the peer's bucket (usable unless the fields say otherwise).
  void prov(const std::string& id, const std::string& label, const S3Peer* peer = nullptr,
            const std::string& bucket = "testbucket", Json extra = Json::object()) {
    Json m{{"id", id}, {"label", label}, {"endpoint", peer ? peer->endpoint() : "http://127.0.0.1:9"},
           {"bucket", bucket}, {"access_key", peer ? peer->key() : "AK"},
           {"secret_key", peer ? peer->secret() : "SK"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    db->savep(m);
  }

  std::string file(const std::string& rel, const std::string& data) {
    std::filesystem::path p = dir / "files" / rel;
    write_file(p, data);
    return p.string();
  }
  std::string root() const { return (dir / "files").string(); }

  // Indexes the files below the folder as a scan would.
  void index_tree() {
    std::vector<Json> items;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir / "files")) {
      if (e.is_symlink()) continue;
      auto ft = std::filesystem::last_write_time(e.path());
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::file_clock::to_sys(ft).time_since_epoch()).count();
      items.push_back(Json{{"path", e.path().string()}, {"is_dir", e.is_directory()},
                           {"size", e.is_directory() ? 0 : (std::int64_t)e.file_size()}, {"mtime", secs}});
    }
    db->put(items);
  }

  TempDir dir;
  std::unique_ptr<ScopedEnv> env;
  std::unique_ptr<DB> db;
  std::shared_ptr<remote::Api> api;
  Json config = Json::object();
  std::vector<std::string> roots;
  std::unique_ptr<FakeService> svc;
};

// The job error of a throwing job function.
template <typename F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace mw::test
