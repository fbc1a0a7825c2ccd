// A fresh index in a temporary folder with a settable clock and a reversible
// stand-in for the secret codec (the real one needs the platform's store).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "localdb/db.h"
#include "support/tempdir.h"
#include "util/crypto.h"
#include "util/fspath.h"

namespace mw::test {

class DbTest : public ::testing::Test {
 protected:
  DBOptions options(Sys* sys = nullptr) {
    DBOptions o;
    o.sys = sys;
    o.protect = [this](const std::string& s) {
      if (protect_fails) throw std::runtime_error("store refused");
      return s.empty() ? std::string() : "t:" + b64(s);
    };
    o.unprotect = [](const std::string& s) {
      return s.rfind("t:", 0) == 0 ? b64_decode(s.substr(2)) : std::string();
    };
    o.forget = [this](const std::string& s) { forgotten.push_back(s); };
    o.clock = [this] { return clock; };
    return o;
  }

  void SetUp() override { db = std::make_unique<DB>(dir / "index.db", options()); }

  // One scan entry for a file below `dir`.
  Json entry(const std::string& rel, std::int64_t size = 1, const std::string& scan = "s1") {
    return Json{{"path", at(rel)}, {"size", size}, {"mtime", 100}, {"scan_id", scan}};
  }
  // `rel` below `dir`, written with "/" and joined in the running system's form (not
  // normalised: the index does that).
  std::string at(const std::string& rel) const {
    std::string r = rel;
    if (sys_default().flavor() == Flavor::Windows) std::replace(r.begin(), r.end(), '/', '\\');
    return utf8(dir.path() / fs_path(r));
  }

  TempDir dir;
  std::int64_t clock = 1700000000;
  bool protect_fails = false;
  std::vector<std::string> forgotten;
  std::unique_ptr<DB> db;
};

}  // namespace mw::test
