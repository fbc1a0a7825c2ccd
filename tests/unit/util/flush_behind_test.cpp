// A file flushed from a thread of its own while it is being written: every byte stays in
// place, and dropping the flusher right after a flush is due ends it (no hang, the file
// still open and usable afterwards).
#include "util/flush_behind.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/tempdir.h"
#include "util/fileio.h"
#include "util/fspath.h"

using namespace mw;

TEST(FlushBehindTest, WritesGoOnWhileFlushesRunAndEveryByteLands) {
  test::TempDir d;
  const std::string path = utf8(d / "下载 part.bin");
  std::FILE* f = open_file(path, "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::string expect;
  {
    FlushBehind flusher(f, 64 * 1024);
    std::uint64_t total = 0;
    for (int i = 0; i < 200; ++i) {
      std::string chunk(16 * 1024 + i, static_cast<char>('a' + i % 26));
      ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
      expect += chunk;
      total += chunk.size();
      flusher.wrote(total);
    }
  }
  // Dropped right after a flush falls due: it ends whether or not that flush started.
  {
    FlushBehind flusher(f, 1);
    ASSERT_EQ(std::fwrite("tail", 1, 4, f), 4u);
    expect += "tail";
    flusher.wrote(expect.size());
  }
  EXPECT_TRUE(flush_file(f));
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_EQ(test::read_file(fs_path(path)), expect);
}
