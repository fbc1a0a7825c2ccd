// Owner-only files on POSIX: the mode is 0600 from the first byte whatever the umask,
// and nothing left at the temporary's name decides where the bytes go.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/tempdir.h"
#include "util/fileio.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace mw;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

// Sets the process umask for the lifetime of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

TEST(PrivateFiles, OwnerOnlyFromTheFirstByte) {
  test::TempDir d;
  ScopedUmask open_umask(0);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> write;
  };
  const Case cases[] = {
      {"write_private_file", [](const fs::path& f) { write_private_file(f, "secret"); }},
      {"save_json",
       [](const fs::path& f) {
         save_json(f, Json{{"token", "secret"}});
       }},
  };
  for (const Case& c : cases) {
    fs::path file = d / (std::string(c.what) + ".json");
    std::ofstream(file) << "old";
    fs::permissions(file, fs::perms(0644));  // an earlier version's readable file
    unsigned tmp_mode = 07777;
    detail::after_private_temp = [&](const fs::path& tmp) { tmp_mode = mode_of(tmp); };
    c.write(file);
    detail::after_private_temp = nullptr;
    EXPECT_EQ(tmp_mode, 0600u) << c.what;
    EXPECT_EQ(mode_of(file), 0600u) << c.what;
  }
}

TEST(PrivateFiles, NothingAtTheTemporaryNameIsReused) {
  test::TempDir d;
  ScopedUmask open_umask(0);
  fs::path file = d / "runtime.json";
  fs::path tmp = d / "runtime.json.tmp";

  // A temporary left world-readable by a crash is not written into.
  std::ofstream(tmp) << "stale";
  fs::permissions(tmp, fs::perms(0666));
  unsigned tmp_mode = 07777;
  detail::after_private_temp = [&](const fs::path& t) { tmp_mode = mode_of(t); };
  write_private_file(file, "fresh");
  detail::after_private_temp = nullptr;
  EXPECT_EQ(tmp_mode, 0600u);
  EXPECT_EQ(mode_of(file), 0600u);

  // A link planted at the temporary's name never carries the secret elsewhere.
  fs::path elsewhere = d / "elsewhere";
  std::ofstream(elsewhere) << "theirs";
  fs::create_symlink(elsewhere, tmp);
  write_private_file(file, "token");
  std::ifstream in(elsewhere);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "theirs");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(mode_of(file), 0600u);
}

// Syncing answers for the file and its folder: a file that is there syncs, one that is
// gone (or a folder that cannot be opened as the parent) reports the system's reason.
TEST(SyncFile, ReportsWhatCouldNotBeSynced) {
  test::TempDir d;
  test::write_file(d / "a b.txt", "bytes");
  std::string err;
  EXPECT_TRUE(sync_file(d / "a b.txt", err)) << err;
  EXPECT_EQ(err, "");
  EXPECT_FALSE(sync_file(d / "gone.txt", err));
  EXPECT_NE(err, "");
  err.clear();
  EXPECT_FALSE(sync_file(d / "no-folder" / "x.txt", err));
  EXPECT_NE(err, "");
}
