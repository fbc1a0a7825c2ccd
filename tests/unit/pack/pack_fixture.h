// Shared set-up of the pack tests: a data directory of its own, trees of files,
// and independent readers (bsdtar, zstd | tar, Python's zipfile) of what was
// written.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pack/pack.h"
#include "pack/plan.h"
#include "support/tempdir.h"
#include "sys/sys.h"
#include "util/files.h"
#include "util/locale.h"
#include "util/text.h"

namespace mw::test {

namespace fs = std::filesystem;

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_utf8_locale();
    home_env = std::make_unique<ScopedEnv>("MW_HOME", (tmp / "home").c_str());
    pack::forget_system_tar();
  }
  void TearDown() override { pack::forget_system_tar(); }

  fs::path src(const std::string& rel) const {
    return tmp / "src" /
           fs::path(std::u8string(reinterpret_cast<const char8_t*>(rel.data()), rel.size()));
  }
  std::string p(const std::string& rel) const { return native(src(rel).string()); }
  void file(const std::string& rel, const std::string& data) { write_file(src(rel), data); }

  // Runs a command line through the real system and returns its standard
  // output; fails the test on a non-zero status.
  static std::string sh(const std::vector<std::string>& argv, const std::string& input = "") {
    ProcResult r = sys_default().run_input(argv, input, 120);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
  }
  // Member names as bsdtar lists them (any format it reads), sorted.
  static std::vector<std::string> listed(const std::string& pack) {
    std::vector<std::string> out;
    for (auto& l : split(sh({"bsdtar", "-tf", pack}), '\n'))
      if (!l.empty()) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Names through the zstd program and GNU tar, without libarchive on the way.
  static std::vector<std::string> listed_by_zstd(const std::string& pack) {
    std::string raw = sh({"zstd", "-d", "-q", "-c", pack});
    std::vector<std::string> out;
    for (auto& l : split(sh({"tar", "-tf", "-"}, raw), '\n'))
      if (!l.empty()) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> listed_by_python_zip(const std::string& pack) {
    std::string out = sh({"python3", "-c",
                          "import sys,zipfile\n"
                          "for n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)\n",
                          pack});
    std::vector<std::string> names;
    for (auto& l : split(out, '\n'))
      if (!l.empty()) names.push_back(l);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Extracts with bsdtar into a fresh folder and returns it.
  fs::path extract(const std::string& pack) {
    fs::path to = tmp / ("x" + std::to_string(++extracts));
    fs::create_directories(to);
    sh({"bsdtar", "-xf", pack, "-C", to.string()});
    return to;
  }

  TempDir tmp;
  std::unique_ptr<ScopedEnv> home_env;
  int extracts = 0;
};

}  // namespace mw::test
