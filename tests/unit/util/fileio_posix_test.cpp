// Owner-only files on POSIX: the mode is 0600 from the first byte whatever the umask,
// and nothing left at the temporary's name decides where the bytes go.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/tempdir.h"
#include "util/fileio.h"
#include "util/home.h"
#include "util/json.h"
#include "util/log.h"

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

// What the agent keeps in its data directory is its owner's alone under any umask: new
// files and folders, and the readable ones an earlier version left, while the parents
// above the data directory keep the usual modes.
TEST(PrivateFiles, DataDirectoryFilesAndFoldersWhateverTheUmask) {
  for (mode_t mask : {mode_t(022), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    test::TempDir d;
    ScopedUmask usual(mask);
    fs::create_directories(d / "old");
    fs::permissions(d / "old", fs::perms(0755));
    test::write_file(d / "old.log", "line 1\n");
    fs::permissions(d / "old.log", fs::perms(0644));

    std::error_code ec;
    make_private_dir(d / "new" / "sub", ec);
    ASSERT_FALSE(ec) << ec.message();
    make_private_dir(d / "old", ec);
    ASSERT_FALSE(ec) << ec.message();
    std::FILE* f = open_private_file(d / "new.part");
    ASSERT_NE(f, nullptr);
    std::fputs("bytes", f);
    std::fclose(f);
    f = open_private_file(d / "old.log", true);
    ASSERT_NE(f, nullptr);
    std::fputs("line 2\n", f);
    std::fclose(f);

    const struct {
      fs::path path;
      unsigned mode;
    } want[] = {
        {d / "new", 0777u & ~unsigned(mask)},  // a parent: the usual modes
        {d / "new" / "sub", 0700u},
        {d / "old", 0700u},
        {d / "new.part", 0600u},
        {d / "old.log", 0600u},
    };
    for (const auto& w : want) EXPECT_EQ(mode_of(w.path), w.mode) << w.path;
    EXPECT_EQ(test::read_file(d / "old.log"), "line 1\nline 2\n");
    make_private_dir(d / "new.part", ec);
    EXPECT_TRUE(ec == std::errc::not_a_directory) << ec.message();
    fs::permissions(d / "new", fs::perms(0755));  // so that the folder can be removed
  }
}

TEST(PrivateFiles, DataDirectoryAndAgentLog) {
  test::TempDir d;
  ScopedUmask usual(022);
  fs::path data = d / "config" / "marrowick";
  test::ScopedEnv env("MW_HOME", data.c_str());
  ensure();
  mw::log("a line for the owner only");
  const struct {
    fs::path path;
    unsigned mode;
  } want[] = {
      {d / "config", 0755u}, {data, 0700u},          {data / "cache", 0700u},
      {data / "logs", 0700u}, {data / "tmp", 0700u}, {data / "logs" / "agent.log", 0600u},
  };
  for (const auto& w : want) EXPECT_EQ(mode_of(w.path), w.mode) << w.path;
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
