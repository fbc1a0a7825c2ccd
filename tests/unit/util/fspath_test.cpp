// Paths from UTF-8 text and back, and the files opened, written and touched by
// UTF-8 names, on the real file system.
#include "util/fspath.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include "support/tempdir.h"
#include "util/fileio.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace mw;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<std::string> kNames = {"张伟", "报告 2024.pdf", "Ärger ΣΑΣ.txt", "😀 emoji.md",
                                         "plain.txt"};

}  // namespace

TEST(FsPath, NamesRoundTripThroughTheDisk) {
  test::TempDir d;
  std::string base = utf8(d.path());
  std::set<std::string> want;
  for (const std::string& n : kNames) {
    EXPECT_EQ(utf8(fs_path(n)), n);
    std::string full = base + "/" + n;
    std::ofstream(fs_path(full), std::ios::binary) << n;
    want.insert(n);
  }
  std::set<std::string> listed;
  for (const auto& e : fs::directory_iterator(d.path())) {
    listed.insert(utf8(e.path().filename()));
    // Each file holds its own name: the listed name leads back to the same file.
    EXPECT_EQ(slurp(e.path()), utf8(e.path().filename()));
  }
  EXPECT_EQ(listed, want);
  // Joining keeps both halves' bytes; the separator is the system's own.
  std::string sep = utf8(fs::path() / fs_path("a") / fs_path("b")).substr(1, 1);
  EXPECT_EQ(utf8(fs_path(base + "/张伟") / fs_path("报告.pdf")), base + "/张伟" + sep + "报告.pdf");
}

TEST(FileIo, OpenAndSeekByUtf8Name) {
  test::TempDir d;
  std::string name = utf8(d.path()) + "/数据 文件.bin";
  std::FILE* w = open_file(name, "wb");
  ASSERT_NE(w, nullptr);
  std::fputs("0123456789", w);
  std::fclose(w);

  std::FILE* r = open_file(name, "rb");
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(seek_file(r, 6));
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, r), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  std::fclose(r);
  EXPECT_EQ(open_file(utf8(d.path()) + "/缺少.bin", "rb"), nullptr);
}

TEST(FileIo, SeeksPastFourGibibytes) {
  // Parts of a large upload start beyond what a 32-bit offset holds.
  test::TempDir d;
  fs::path big = d / "big.bin";
  const std::uint64_t at = (std::uint64_t{1} << 32) + 7;
  { std::ofstream(big, std::ios::binary).put('x'); }
  std::error_code ec;
  fs::resize_file(big, at, ec);  // sparse where the file system allows it
  if (ec) GTEST_SKIP() << "cannot make a 4 GiB file here: " << ec.message();
  {
    std::FILE* f = open_file(utf8(big), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("END", f);
    std::fclose(f);
  }
  std::FILE* f = open_file(utf8(big), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(seek_file(f, at));
  char buf[4] = {};
  EXPECT_EQ(std::fread(buf, 1, 3, f), 3u);
  EXPECT_EQ(std::string(buf, 3), "END");
  std::fclose(f);
}

// A start that changes no setting must not write (and flush) config.json again; any
// change, also one of formatting only, writes the file as save_json would.
TEST(FileIo, SaveIfChangedWritesOnlyWhatDiffers) {
  test::TempDir d;
  fs::path file = fs_path(utf8(d.path()) + "/配置.json");
  const Json obj{{"device_name", "张伟的电脑"}, {"exts", {".pdf"}}};
  int writes = 0;
  detail::after_private_temp = [&](const fs::path&) { ++writes; };
  EXPECT_TRUE(save_json_if_changed(file, obj));  // missing
  EXPECT_FALSE(save_json_if_changed(file, obj));
  EXPECT_EQ(writes, 1);
  std::string pretty = slurp(file);

  struct Case {
    const char* what;
    std::string on_disk;
  } cases[] = {{"compact form of the same object", dump(obj)},
               {"a changed value", "{\n  \"device_name\": \"x\"\n}"},
               {"empty file", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_private_file(file, c.on_disk);
    writes = 0;
    EXPECT_TRUE(save_json_if_changed(file, obj));
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(slurp(file), pretty);
  }
  detail::after_private_temp = nullptr;
}

// A file not flushed to the disk is still replaced whole and leaves no temporary.
TEST(FileIo, WriteWithoutFlushStillReplacesWhole) {
  test::TempDir d;
  fs::path file = fs_path(utf8(d.path()) + "/runtime.json");
  write_private_file(file, "old");
  std::string seen;
  detail::after_private_temp = [&](const fs::path& tmp) { seen = slurp(tmp); };
  write_private_file(file, "new", false);
  detail::after_private_temp = nullptr;
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(slurp(file), "new");
  EXPECT_FALSE(fs::exists(fs_path(utf8(file) + ".tmp")));
}

TEST(FileIo, PrivateWriteReplacesWholeOrNothing) {
  test::TempDir d;
  fs::path file = fs_path(utf8(d.path()) + "/设置.json");
  write_private_file(file, "old");
  EXPECT_EQ(slurp(file), "old");

  // The temporary holds everything before it takes the target's place.
  std::string seen;
  detail::after_private_temp = [&](const fs::path& tmp) {
    seen = slurp(tmp);
    EXPECT_EQ(slurp(file), "old");
  };
  write_private_file(file, "new content");
  detail::after_private_temp = nullptr;
  EXPECT_EQ(seen, "new content");
  EXPECT_EQ(slurp(file), "new content");
  EXPECT_FALSE(fs::exists(fs_path(utf8(file) + ".tmp")));

  // A failure after the temporary was written (a full disk at the flush, say) leaves the
  // target as it was and no temporary behind.
  detail::after_private_temp = [](const fs::path&) { throw std::runtime_error("disk full"); };
  EXPECT_THROW(write_private_file(file, "lost"), std::runtime_error);
  detail::after_private_temp = nullptr;
  EXPECT_EQ(slurp(file), "new content");
  EXPECT_FALSE(fs::exists(fs_path(utf8(file) + ".tmp")));

  // The temporary's name taken by a folder: the write fails and names the file.
  fs::create_directories(fs_path(utf8(file) + ".tmp/inner"));
  try {
    write_private_file(file, "lost");
    ADD_FAILURE() << "write through a folder succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("设置.json.tmp"), std::string::npos) << e.what();
  }
  EXPECT_EQ(slurp(file), "new content");
}

TEST(FileIo, SetsFileTimes) {
  test::TempDir d;
  fs::path f = fs_path(utf8(d.path()) + "/旧照片.jpg");
  std::ofstream(f) << "x";
  ASSERT_TRUE(set_file_times(f, 1000000000));
  auto t = std::chrono::file_clock::to_sys(fs::last_write_time(f));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(),
            1000000000);
  EXPECT_FALSE(set_file_times(fs_path(utf8(d.path()) + "/缺少"), 1000000000));
}
