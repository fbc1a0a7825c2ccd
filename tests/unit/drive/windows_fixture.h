// A drive on a fake Windows: its server runs for real on 127.0.0.1, while the
// system tools, the mappings, the registry and the elevation are scripted. Waits
// are cut to a hundredth so that two attempts and every look pass quickly.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/drive.h"
#include "drive/winclient.h"
#include "localdb/db.h"
#include "support/fake_windows.h"
#include "support/tempdir.h"
#include "util/json.h"
#include "util/secret.h"

namespace mw::test {

inline const std::string kSys32 = "C:\\Windows\\System32\\";

// Fixture that runs a Drive against a FakeWindows: the DB and the JSON config live in the test,
// and the drive reaches them only through the DriveHost callbacks built in SetUp.
class WinDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wait scale is reset to 1.0 in TearDown, so later tests run with full waits.
    winclient::set_wait_scale(0.01);
    // Held for the fixture's life: the agent's home, and so logs/agent.log that agent_log reads,
    // sits inside the temp folder.
    env = std::make_unique<ScopedEnv>("MW_HOME", (dir / "home").c_str());
    DBOptions o;
    // Protect and unprotect return their text unchanged, so values the DB stores can be compared
    // as plain text.
    o.protect = [](const std::string& s) { return s; };
    o.unprotect = [](const std::string& s) { return s; };
    db = std::make_unique<DB>(dir / "index.db", o);
    win.set_drives("C");
    // Every sc.exe query for either service gets the scripted RUNNING answer; a test can call
    // running again with another state.
    running("MRxDAV");
    running("WebClient");
    DriveHost h;
    // Each host callback locks mu, as set and conf do, so config is only read or changed under the
    // lock; cfg hands back a copy.
    h.cfg = [this] {
      std::lock_guard<std::mutex> g(mu);
      return config;
    };
    h.update_file = [this](const std::function<void(Json&)>& fn) {
      std::lock_guard<std::mutex> g(mu);
      fn(config);
      return config;
    };
    // Merges only top-level keys: a key in pairs overwrites the same key in config, and other keys
    // stay.
    h.save = [this](const Json& pairs) {
      std::lock_guard<std::mutex> g(mu);
      for (auto it = pairs.begin(); it != pairs.end(); ++it) config[it.key()] = it.value();
      return config;
    };
    // db is declared before drive, so it is destroyed after it; TearDown also resets drive
    // explicitly first.
    h.db = [this]() -> DB& { return *db; };
    h.sys = &win;
    drive = std::make_unique<Drive>(std::move(h));
  }
  void TearDown() override {
    drive.reset();
    winclient::set_wait_scale(1.0);
  }

  void running(const std::string& svc, const std::string& state = "RUNNING") {
    win.script({kSys32 + "sc.exe", "query", svc},
               FakeWindows::Reply(0, "SERVICE_NAME: " + svc + "\n        STATE              : 4  " +
                                         state + "\n"));
  }
  void set(const std::string& key, const Json& v) {
    std::lock_guard<std::mutex> g(mu);
    config[key] = v;
  }
  Json conf() {
    std::lock_guard<std::mutex> g(mu);
    return config;
  }
  // Starts the drive and reads back the readable credentials.
  void start() {
    Json i = drive->start();
    port = i["port"].get<int>();
    pass = i["pass"];
    // The token is read back through unprotect with the fake system, from the drive_token key the
    // drive saved in config.
    token = unprotect(conf()["drive_token"], win);
  }
  std::string agent_log() { return read_file(dir / "home" / "logs" / "agent.log"); }
  std::string unc() { return "\\\\127.0.0.1@" + std::to_string(port) + "\\dav"; }
  std::vector<std::string> remotes() {
    std::vector<std::string> out;
    for (const auto& m : win.maps()) out.push_back(m.letter + " " + m.remote);
    return out;
  }
  // Counts only command lines equal to line in full.
  int count(const std::string& line) {
    int n = 0;
    for (const auto& l : win.command_lines()) n += l == line;
    return n;
  }

  TempDir dir;
  std::unique_ptr<ScopedEnv> env;
  FakeWindows win;
  std::unique_ptr<DB> db;
  std::mutex mu;
  Json config = Json::object();
  std::unique_ptr<Drive> drive;
  int port = 0;
  std::string pass, token;
};

}  // namespace mw::test
