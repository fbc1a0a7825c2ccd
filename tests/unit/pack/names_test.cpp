// Member names in Chinese and with an emoji, as every system must write them: UTF-8 in
// the pax header of a .tar.zst and in the zip's names. Here the packs are read back
// with bsdtar; under Wine (where no Linux tool runs) MW_PACK_KEEP names a folder where
// the packs and their source tree stay, and names_check.py extracts them on Linux.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pack/pack.h"
#include "support/tempdir.h"
#include "sys/sys.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/locale.h"

namespace mw::test {
namespace {

namespace fs = std::filesystem;

// Relative path (UTF-8, "/" separators) -> bytes of every file below `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      std::string rel = utf8(e.path().lexically_relative(root));
      for (char& c : rel)
        if (c == '\\') c = '/';
      out[rel] = read_file(e.path());
    }
  return out;
}

TEST(PackNames, ChineseAndEmojiNamesReachThePackAsUtf8) {
  use_utf8_locale();
  TempDir tmp;
  ScopedEnv home("MW_HOME", (tmp / "home").string().c_str());
  const char* keep = std::getenv("MW_PACK_KEEP");
  const fs::path out = keep && *keep ? fs_path(keep) : tmp / "out";
  const fs::path src = out / "src";
  std::error_code ec;
  fs::remove_all(out, ec);

  const std::map<std::string, std::string> files = {
      {"子目录/报告 2024.pdf", std::string("%PDF-1.4\0\xff binary", 17)},
      {"子目录/照片 📷/猫 🐱.jpg", std::string(70000, '\x5a')},
      {"报告 2024.pdf", "顶层的报告"},
      {"😀 表情.txt", "emoji 😀"},
  };
  for (const auto& [rel, data] : files) write_file(src / fs_path(rel), data);
  const std::vector<std::string> items = {utf8(src / fs_path("子目录")),
                                          utf8(src / fs_path("报告 2024.pdf")),
                                          utf8(src / fs_path("😀 表情.txt"))};

  for (const char* mode : {"zstd", "zip"}) {
    SCOPED_TRACE(mode);
    pack::Options o;
    o.mode = mode;
    o.out = utf8(out);
    pack::Info info = pack::build(items, o);
    EXPECT_EQ(info.engine, mode);
    EXPECT_EQ(info.bytes_in, 17 + 70000 + 15 + 10);
    if (keep && *keep) continue;  // extracted on Linux by names_check.py
    fs::path x = tmp / (std::string("x-") + mode);
    fs::create_directories(x);
    ProcResult r = sys_default().run({"bsdtar", "-xf", info.path, "-C", utf8(x)}, true, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree_of(x), files);
  }
}

}  // namespace
}  // namespace mw::test
