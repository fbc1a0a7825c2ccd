// The drive through WebDAV clients that are not ours: a scripted cadaver
// session, a kernel mount with davfs2, and the folder page in headless
// Chromium.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "drive_agent.h"
#include "net/http_client.h"
#include "util/crypto.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

class DriveClients : public DriveAgent {
 protected:
  // One authenticated request to the drive; `target` is below /dav/.
  net::ClientResponse dav(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    net::ClientRequest r;
    r.method = method;
    r.url = url + target;
    r.headers.push_back({"Authorization", "Basic " + b64(user + ":" + pass)});
    r.body = body;
    r.read_timeout = 30;
    return net::fetch(r);
  }
  std::string key_of(const std::string& display) {
    return "_marrowick/drive/" + pid + "/" + config_file()["device_id"].get<std::string>() + "/" +
           display;
  }
  // The object's bytes once it is `size` bytes long, or what was last seen (""
  // when nothing) once `seconds` have passed. s3rver writes an object in place, so
  // a read while the upload still arrives can see its beginning only.
  std::string object_within(const std::string& key, std::size_t size, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string seen;
    for (;;) {
      try {
        seen = bucket().get_bytes(key);
        if (seen.size() == size) return seen;
      } catch (const std::exception&) {
      }
      if (std::chrono::steady_clock::now() > until) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
};

// "%E6%8A%A5%E5%91%8A": percent-encoded as the drive writes its hrefs.
std::string enc(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '_' || ch == '.' || ch == '-' || ch == '~' || ch == '/')
      out += static_cast<char>(ch);
    else
      out += fmt("%%%02X", ch);
  }
  return out;
}

TEST_F(DriveClients, CadaverListsReadsWritesAndIsRefusedDeleteMoveCopy) {
  ASSERT_EQ(dav("PUT", "Cloud-testbucket/docs/seed.txt", "seeded through PUT\n").status, 201);
  fs::path home = dir / "cadaver-home";
  write_file(home / ".netrc", "machine 127.0.0.1\nlogin " + user + "\npassword " + pass + "\n");
  fs::permissions(home / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
  std::string up = random_bytes_of(300000, 11);
  write_file(dir / "up.bin", up);
  fs::path back = dir / "back.txt";
  std::string script =
      "ls\n"
      "cd docs\n"
      "get seed.txt " +
      back.string() +
      "\n"
      "mkcol made\n"
      "put " +
      (dir / "up.bin").string() +
      " made/up.bin\n"
      "ls made\n"
      "delete seed.txt\n"
      "move seed.txt moved.txt\n"
      "copy seed.txt copied.txt\n"
      "rmcol made\n"
      "quit\n";
  write_file(dir / "script", script);
  std::string out = run({"env", "HOME=" + home.string(), "sh", "-c", "exec cadaver \"$0\" < \"$1\"",
                         bucket_url(), (dir / "script").string()},
                        nullptr, 120);
  std::cout << "cadaver:\n" << out << "\n";
  // cadaver always exits 0: what happened stands in its output.
  EXPECT_TRUE(std::regex_search(out, std::regex("Coll:\\s+docs\\s")));
  EXPECT_EQ(read_file(back), "seeded through PUT\n");
  EXPECT_NE(out.find("Creating `made': succeeded."), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      out, std::regex("Uploading \\S+ to `/dav/Cloud-testbucket/docs/made/up.bin': "
                      "\\[\\.* succeeded")));
  EXPECT_NE(out.find("up.bin                            300000"), std::string::npos);
  for (std::string refused :
       {"Deleting `seed.txt': failed:", "Moving `/dav/Cloud-testbucket/docs/seed.txt' to",
        "Copying `/dav/Cloud-testbucket/docs/seed.txt' to", "Deleting collection `made': failed:"})
    EXPECT_NE(out.find(refused), std::string::npos) << refused;
  std::regex refusal("failed:\\s*\\n?\\s*405 Method Not Allowed");
  std::ptrdiff_t n405 =
      std::distance(std::sregex_iterator(out.begin(), out.end(), refusal), std::sregex_iterator());
  EXPECT_EQ(n405, 4);
  // Nothing was removed, moved or copied.
  EXPECT_EQ(bucket().get_bytes(key_of("docs/made/up.bin")), up);
  EXPECT_EQ(bucket().get_bytes(key_of("docs/seed.txt")), "seeded through PUT\n");
  EXPECT_EQ(dav("GET", "Cloud-testbucket/docs/seed.txt").body, "seeded through PUT\n");
  EXPECT_EQ(dav("GET", "Cloud-testbucket/docs/moved.txt").status, 404);
  EXPECT_EQ(dav("GET", "Cloud-testbucket/docs/copied.txt").status, 404);
}

// A davfs2 mount of the drive, unmounted whatever happens to the test.
class DavMount {
 public:
  DavMount(const fs::path& base, const std::string& url, const std::string& user,
           const std::string& pass)
      : point_(base / "mnt") {
    fs::create_directories(point_);
    fs::path cache = base / "cache";
    fs::create_directories(cache);
    // mount.davfs runs as the davfs2 user and keeps its cache where that user's
    // group may write.
    ::chmod(base.c_str(), 0755);
    if (group* g = ::getgrnam("davfs2")) {
      if (::chown(cache.c_str(), 0, g->gr_gid) != 0) ADD_FAILURE() << "chown " << cache;
    }
    ::chmod(cache.c_str(), 0775);
    fs::path secrets = base / "secrets";
    write_file(secrets, url + " " + user + " " + pass + "\n");
    fs::permissions(secrets, fs::perms::owner_read | fs::perms::owner_write);
    fs::path conf = base / "davfs2.conf";
    write_file(conf, "use_locks 0\nask_auth 0\ndelay_upload 0\nsecrets " + secrets.string() +
                         "\ncache_dir " + cache.string() + "\n");
    PopenResult r =
        popen({"sh", "-c", "exec mount -t davfs \"$0\" \"$1\" -o conf=\"$2\" < /dev/null", url,
               point_.string(), conf.string()},
              true, 60);
    error_ = r.status == 0 ? "" : "mount exited " + std::to_string(r.status) + ": " + r.out + r.err;
  }
  ~DavMount() {
    if (!mounted()) return;
    popen({"umount", point_.string()}, true, 120);
    if (mounted()) popen({"umount", "-l", point_.string()}, true, 30);
  }
  bool mounted() const {
    return read_file("/proc/mounts").find(" " + point_.string() + " ") != std::string::npos;
  }
  const std::string& error() const { return error_; }
  fs::path operator/(const std::string& name) const { return point_ / name; }

 private:
  fs::path point_;
  std::string error_;
};

TEST_F(DriveClients, KernelMountWithDavfs2ListsReadsAndWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting with davfs2 needs root";
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing, so davfs2 cannot mount";
  if (read_file("/proc/filesystems").find("fuse") == std::string::npos)
    GTEST_SKIP() << "the kernel offers no fuse file system for davfs2";
  ASSERT_TRUE(fs::exists("/sbin/mount.davfs") || fs::exists("/usr/sbin/mount.davfs"))
      << "davfs2 is not installed (scripts/deps)";
  std::string seeded = random_bytes_of(700001, 5);
  ASSERT_EQ(dav("PUT", "Cloud-testbucket/" + enc("资料/读我.bin"), seeded).status, 201);

  // mount.davfs works as the davfs2 user, which must reach its cache folder.
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::add);
  DavMount m(dir / "davfs", url, user, pass);
  ASSERT_TRUE(m.mounted()) << m.error();
  fs::path folder = m / "Cloud-testbucket";
  // Some kernels refuse the directory replies of davfs2 1.6 with EINVAL
  // whatever the server (rclone's server gets the same); names are still
  // looked up one by one below, through PROPFIND.
  for (auto [at, want] : {std::pair{m / "", std::vector<std::string>{"Cloud-testbucket"}},
                          std::pair{folder, std::vector<std::string>{"资料"}}}) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec == std::errc::invalid_argument) {
      std::cout << "davfs2: this kernel refuses its directory listings (" << ec.message()
                << "); listing " << at << " not checked\n";
      continue;
    }
    EXPECT_FALSE(ec) << at << ": " << ec.message();
    EXPECT_EQ(names, want) << at;
  }
  EXPECT_TRUE(fs::is_directory(folder / "资料"));
  EXPECT_EQ(fs::file_size(folder / "资料" / "读我.bin"), seeded.size());
  EXPECT_EQ(read_file(folder / "资料" / "读我.bin"), seeded);

  std::string written = random_bytes_of(1048576 + 7, 9);
  {
    std::ofstream out(folder / "资料" / "写入.bin", std::ios::binary);
    out.write(written.data(), static_cast<std::streamsize>(written.size()));
    ASSERT_TRUE(out.good());
  }
  // davfs2 uploads after the file is closed, in the background.
  EXPECT_EQ(object_within(key_of("资料/写入.bin"), written.size(), 60), written);
  EXPECT_EQ(read_file(folder / "资料" / "写入.bin"), written);
  EXPECT_EQ(dav("GET", "Cloud-testbucket/" + enc("资料/写入.bin")).body, written);
}

// Chromium, headless, in a profile of its own; --no-sandbox because the tests
// run as root.
std::string chromium(const fs::path& profile, const std::vector<std::string>& args,
                     const std::string& target) {
  std::vector<std::string> argv = {"chromium",       "--headless",
                                   "--no-sandbox",   "--disable-gpu",
                                   "--no-first-run", "--user-data-dir=" + profile.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(target);
  PopenResult r = popen(argv, true, 120);
  return r.out;
}

// The href of the link whose text is `text`, from a DOM as Chromium dumps it.
std::string link_to(const std::string& dom, const std::string& text) {
  std::regex a("<a href=\"([^\"]*)\">([^<]*)</a>");
  for (std::sregex_iterator it(dom.begin(), dom.end(), a), end; it != end; ++it)
    if ((*it)[2].str() == text) return (*it)[1].str();
  return "";
}

TEST_F(DriveClients, FolderPageInChromiumNavigatesAndShowsChineseNames) {
  ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is not installed (scripts/deps)";
  // A known token, stored readable as an earlier version would have left it;
  // the agent keeps using it.
  std::string tok = "tok" + random_hex(10);
  shut();
  Json c = config_file();
  c["drive_token"] = tok;
  save_json(dir / "data" / "config.json", c);
  launch();
  ASSERT_EQ(dav("PUT", "Cloud-testbucket/" + enc("季度报告/一月 总结.txt"), "第一季度\n").status,
            201);
  std::string origin = url.substr(0, url.find("/dav/"));
  fs::path profile = dir / "chromium";

  std::string root = chromium(profile, {"--dump-dom"}, url + tok + "/");
  SCOPED_TRACE(root);
  EXPECT_NE(root.find("<title>麦洛维 WebDAV · 麦洛维</title>"), std::string::npos);
  std::string to_bucket = link_to(root, "Cloud-testbucket/");
  ASSERT_EQ(to_bucket, "/dav/" + tok + "/Cloud-testbucket/");

  std::string bucket_page = chromium(profile, {"--dump-dom"}, origin + to_bucket);
  EXPECT_NE(bucket_page.find("<h1>Cloud-testbucket</h1>"), std::string::npos) << bucket_page;
  std::string to_folder = link_to(bucket_page, "季度报告/");
  ASSERT_EQ(to_folder, "/dav/" + tok + "/Cloud-testbucket/" + enc("季度报告") + "/") << bucket_page;
  EXPECT_EQ(link_to(bucket_page, "↑ 上一级"), "/dav/" + tok + "/");

  // The rendered page stays in the build tree for a person to look at.
  fs::path shot = fs::path(MW_BINARY_DIR) / "test-artifacts" / "drive_folder_page.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  std::string folder_page =
      chromium(profile, {"--dump-dom", "--screenshot=" + shot.string(), "--window-size=900,600"},
               origin + to_folder);
  EXPECT_NE(folder_page.find("<h1>季度报告</h1>"), std::string::npos) << folder_page;
  std::string to_file = link_to(folder_page, "一月 总结.txt");
  ASSERT_EQ(to_file, "/dav/" + tok + "/Cloud-testbucket/" + enc("季度报告/一月 总结.txt"))
      << folder_page;
  net::ClientRequest r;
  r.url = origin + to_file;
  EXPECT_EQ(net::fetch(r).body,
            "第一季度\n");  // the token segment needs no credentials
  std::string png = read_file(shot);
  ASSERT_GT(png.size(), 1000u) << shot;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
