// Migrating out and back as the desktop UI does it: providers registered, a scan, an
// archive job and a restore job, all through the local API of the real process, with
// s3rver behind the SigV4 gate as the buckets and the fake service as the server.
// Needs the private keyring (run through tests/support/keyring.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "localdb/db.h"
#include "s3/s3.h"
#include "support/agent_proc.h"
#include "support/fake_service.h"
#include "support/needs.h"
#include "support/s3_peer.h"
#include "support/tempdir.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

std::int64_t mtime_of(const fs::path& p) {
  auto ft = fs::last_write_time(p);
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(ft).time_since_epoch())
      .count();
}

void set_mtime(const fs::path& p, std::int64_t t) {
  fs::last_write_time(
      p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(t))));
}

class Offload : public ::testing::Test {
 protected:
  void SetUp() override {
    MW_NEED_KEYRING();
    svc = std::make_unique<FakeService>();
    peer = std::make_unique<S3Peer>();
    a = start_agent((dir / "home").string());
    Json st = post("/api/login", {{"server", svc->url()}, {"email", "u@x"}, {"password", "pw"}});
    ASSERT_EQ(st["logged_in"], true) << st;
  }
  void TearDown() override {
    if (a.proc) {
      a.proc->signal(SIGTERM);
      EXPECT_EQ(a.proc->wait(30), 0);
    }
  }

  Json post(const std::string& route, const Json& body, int* status = nullptr) {
    auto r = call(a.port, "POST", route, a.token, dump(body));
    if (status) *status = r.status;
    return parse_json(r.body);
  }
  Json get(const std::string& route) {
    return parse_json(call(a.port, "GET", route, a.token).body);
  }

  // Registers a provider as the UI would; returns its id.
  std::string provider(const std::string& label, const std::string& bucket,
                       const std::string& endpoint = "") {
    int status = 0;
    Json r = post("/api/providers",
                  {{"label", label},
                   {"endpoint", endpoint.empty() ? peer->endpoint() : endpoint},
                   {"bucket", bucket},
                   {"access_key", peer->key()},
                   {"secret_key", peer->secret()},
                   {"style", "path"}},
                  &status);
    EXPECT_EQ(status, 200) << r;
    return r["provider"]["id"];
  }
  // Waits for the job to end; returns its record.
  Json wait(const Json& started) {
    EXPECT_TRUE(started.contains("job_id")) << started;
    std::string id = started.value("job_id", "");
    for (int i = 0; i < 1200; ++i) {
      Json j = get("/api/jobs/" + id).value("job", Json::object());
      if (j["state"] == "done" || j["state"] == "failed") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return Json::object();
  }
  void scan() {
    Json j = wait(post("/api/scan", {{"roots", {root()}}, {"exts", {".bin", ".txt", ".dat"}}}));
    ASSERT_EQ(j["state"], "done") << j;
  }
  std::string root() const { return (dir / "files").string(); }
  S3 bucket(const std::string& name) {
    return S3(Json{{"endpoint", peer->endpoint()},
                   {"bucket", name},
                   {"access_key", peer->key()},
                   {"secret_key", peer->secret()}});
  }
  bool in_bucket(const std::string& name, const std::string& key) {
    try {
      bucket(name).head(key);
      return true;
    } catch (const S3Error&) {
      return false;
    }
  }
  // The index as the stopped agent left it.
  std::map<std::string, FileRow> rows() {
    a.proc->signal(SIGTERM);
    EXPECT_EQ(a.proc->wait(30), 0);
    a.proc.reset();
    DBOptions o;
    o.protect = [](const std::string& s) { return s; };
    o.unprotect = [](const std::string&) { return std::string(); };
    DB db(dir / "home" / "index.db", o);
    std::map<std::string, FileRow> out;
    for (const FileRow& r : db.find("", "", "", 1000)) out[r.path] = r;
    return out;
  }

  TempDir dir;
  std::unique_ptr<FakeService> svc;
  std::unique_ptr<S3Peer> peer;
  Running a;
};

struct Original {
  std::string sha;
  std::int64_t mtime;
};

TEST_F(Offload, TreeGoesOutAndComesBackByteForByte) {
  std::string pa = provider("A 仓", "testbucket");
  std::string pb = provider("b 仓", "other-bucket");
  // A tree with empty, tiny, odd-sized and multi-megabyte files, nested folders and
  // names with blanks and Chinese characters; old modification times.
  std::map<std::string, Original> before;
  std::vector<std::pair<std::string, std::size_t>> layout = {{"empty.bin", 0},
                                                             {"one.txt", 1},
                                                             {"子目录/报告 第一版.txt", 70001},
                                                             {"子目录/深/三.dat", 3 * 1048576 + 7},
                                                             {"a b/c d.bin", 65536},
                                                             {"a b/e.bin", 12345},
                                                             {"x/y/z/w.bin", 999},
                                                             {"x/y/v.txt", 4096}};
  std::int64_t t = 1400000000;
  for (auto& [rel, size] : layout) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      data[i] = static_cast<char>((i * 131 + rel.size()) & 0xff);
    fs::path p = dir / "files" / fs::u8path(rel);
    write_file(p, data);
    set_mtime(p, t += 3601);
    before[p.string()] = {sha256_hex(data), mtime_of(p)};
  }
  scan();

  Json out = wait(post("/api/archive", {{"paths", {root()}}}));
  ASSERT_EQ(out["state"], "done") << out;
  EXPECT_EQ(out["result"]["files"], layout.size());
  EXPECT_EQ(out["result"]["errors"], Json::array());
  EXPECT_EQ(out["result"]["manifests"].size(), 2u);  // spread over both buckets
  EXPECT_EQ(out["progress"], 100);
  for (auto& [p, o] : before) EXPECT_FALSE(fs::exists(p)) << p;
  // The service heard of every file and of the log.
  Json st = svc->state();
  EXPECT_EQ(st["cloud"].size(), layout.size());
  ASSERT_EQ(st["logs"].size(), 1u);
  EXPECT_EQ(st["logs"][0]["id"], out["result"]["log_id"]);
  // The objects the manifests name, each in its provider's bucket.
  std::map<std::string, std::string> bucket_of = {{pa, "testbucket"}, {pb, "other-bucket"}};
  std::vector<std::pair<std::string, std::string>> objects;
  for (auto& [pid, manifest] : out["result"]["manifests"].items()) {
    std::string body = bucket(bucket_of[pid]).get_bytes(manifest.get<std::string>());
    for (const std::string& line : split(body, '\n'))
      if (!line.empty())
        objects.emplace_back(bucket_of[pid], parse_json(line)["key"].get<std::string>());
  }
  ASSERT_EQ(objects.size(), layout.size());
  for (auto& [b, k] : objects) EXPECT_TRUE(in_bucket(b, k)) << b << " " << k;

  Json back = wait(post("/api/restore", {{"log_id", out["result"]["log_id"]}}));
  ASSERT_EQ(back["state"], "done") << back;
  EXPECT_EQ(back["result"]["files"], layout.size());
  EXPECT_EQ(back["result"]["errors"], Json::array());
  for (auto& [p, o] : before) {
    EXPECT_EQ(sha256_file_hex(p), o.sha) << p;
    EXPECT_EQ(mtime_of(p), o.mtime) << p;
  }
  // The cloud copies are gone; only the manifests stay in the buckets.
  auto r = rows();
  for (auto& [p, o] : before) {
    ASSERT_TRUE(r.count(p)) << p;
    EXPECT_FALSE(r[p].archived);
    EXPECT_EQ(r[p].object_key, "");
  }
  std::string mkey = "_marrowick/logs/" + out["result"]["log_id"].get<std::string>() + ".jsonl";
  EXPECT_TRUE(in_bucket("testbucket", mkey));
  for (auto& [b, k] : objects) EXPECT_FALSE(in_bucket(b, k)) << b << " " << k;
}

TEST_F(Offload, RequestsAreValidatedBeforeAJobStarts) {
  int status = 0;
  Json e = post("/api/archive", {{"paths", Json::array()}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(e["error"], "请选择要迁出的文件或目录");
  e = post("/api/restore", Json::object(), &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(e["error"], "请选择迁出日志、云存储或具体文件");
  // A path that is neither indexed nor on disk: the job fails with nothing to do.
  Json j = wait(post("/api/archive", {{"paths", {root() + "/nothing"}}}));
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["error"], "所选范围内没有可迁出的文件");
  j = wait(post("/api/restore", {{"log_id", "lg/..%2F"}}));
  EXPECT_EQ(j["error"], "找不到迁出日志");
  j = wait(post("/api/restore", {{"all", true}}));
  EXPECT_EQ(j["error"], "没有可迁回的文件");
}

TEST_F(Offload, BucketErrorsForSomeObjectsFailThoseFilesOnly) {
  FaultProxy proxy(peer->port());
  provider("A", "testbucket", proxy.endpoint());
  for (const char* n : {"ok1.bin", "bad500.bin", "bad403.bin", "ok2.bin", "later500.bin"})
    write_file(dir / "files" / n, std::string(1000, n[0]));
  scan();
  proxy.control("rule", {{"match", "bad500"}, {"method", "PUT"}, {"status", 500}});
  proxy.control("rule", {{"match", "bad403"}, {"method", "PUT"}, {"status", 403}});
  Json out = wait(post("/api/archive", {{"paths", {root()}}}));
  ASSERT_EQ(out["state"], "done") << out;
  EXPECT_EQ(out["result"]["files"], 3);
  std::vector<std::string> errs = out["result"]["errors"];
  ASSERT_EQ(errs.size(), 2u) << out;
  std::sort(errs.begin(), errs.end());
  EXPECT_EQ(errs[0],
            root() +
                "/bad403.bin: 权限不足（403）：当前密钥不能操作这个 Bucket。请确认子账号已获得该 "
                "Bucket 的列出、读取与写入权限。原始信息：Access Denied");
  EXPECT_EQ(errs[1], root() + "/bad500.bin: injected failure 500");
  EXPECT_TRUE(fs::exists(dir / "files" / "bad500.bin"));
  EXPECT_FALSE(fs::exists(dir / "files" / "ok1.bin"));

  // Coming back, one object answers 500: that file fails, the others come home.
  proxy.control("rule", {{"match", "later500"}, {"method", "GET"}, {"status", 500}});
  Json back = wait(post("/api/restore", {{"all", true}}));
  ASSERT_EQ(back["state"], "done") << back;
  EXPECT_EQ(back["result"]["files"], 2);
  EXPECT_EQ(back["result"]["errors"], Json::array({"later500.bin: 云端下载失败 (500)"}));
  EXPECT_EQ(read_file(dir / "files" / "ok1.bin"), std::string(1000, 'o'));
  EXPECT_FALSE(fs::exists(dir / "files" / "later500.bin"));
  auto r = rows();
  EXPECT_TRUE(r[(dir / "files" / "later500.bin").string()].archived);
}

TEST_F(Offload, StoppedBucketMidRunLosesNothing) {
  FaultProxy proxy(peer->port());
  provider("A", "testbucket", proxy.endpoint());
  const int n = 12;
  std::map<std::string, std::string> sha;
  for (int i = 0; i < n; ++i) {
    std::string data(256 * 1024 + i, static_cast<char>('a' + i));
    fs::path p = dir / "files" / ("f" + std::to_string(10 + i) + ".bin");
    write_file(p, data);
    sha[p.string()] = sha256_hex(data);
  }
  scan();
  // The fifth request dies half-way through its body and the bucket is gone after it.
  proxy.control("cut", {{"after", 5}});
  Json out = wait(post("/api/archive", {{"paths", {root()}}}));
  ASSERT_EQ(out["state"], "done") << out;
  std::int64_t files = out["result"]["files"];
  EXPECT_GT(files, 0);
  EXPECT_LT(files, n);
  // Every file that did not go is named in the errors; the manifest could not be written.
  std::vector<std::string> errs = out["result"]["errors"];
  EXPECT_EQ(static_cast<std::int64_t>(errs.size()), n - files + 1) << out;
  EXPECT_EQ(errs.back().rfind("日志上传失败：", 0), 0u) << errs.back();

  auto r = rows();
  int in_cloud = 0;
  for (auto& [p, h] : sha) {
    ASSERT_TRUE(r.count(p)) << p;
    bool local = fs::exists(p);
    bool stored = in_bucket("testbucket", r[p].object_key.empty() ? "-" : r[p].object_key);
    if (local) {
      EXPECT_FALSE(r[p].archived) << p;
      EXPECT_EQ(sha256_file_hex(p), h) << p;
    } else {
      EXPECT_TRUE(r[p].archived) << p;
      ASSERT_TRUE(stored) << p << " is neither on disk nor in the bucket";
      EXPECT_EQ(sha256_hex(bucket("testbucket").get_bytes(r[p].object_key)), h) << p;
      ++in_cloud;
    }
  }
  EXPECT_EQ(in_cloud, files);
}

// Object stores may answer a multipart completion with 200 and an <Error> document: no
// object exists then, so the file must stay on disk and unarchived.
TEST_F(Offload, CompletionAnsweredOkWithAnErrorKeepsTheFile) {
  FaultProxy proxy(peer->port());
  provider("A", "testbucket", proxy.endpoint());
  std::string data(S3::kSingleLimit + 1, '\0');
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
  fs::path big = dir / "files" / "big.bin";
  write_file(big, data);
  const std::string sha = sha256_hex(data);
  data.clear();
  scan();
  proxy.control(
      "rule", {{"match", "big.bin"},
               {"method", "POST"},
               {"query", "uploadId="},
               {"status", 200},
               {"body",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<Error><Code>InternalError</Code>"
                "<Message>We encountered an internal error. Please try again.</Message></Error>"}});
  Json out = wait(post("/api/archive", {{"paths", {root()}}}));
  EXPECT_EQ(out["state"], "failed") << out;
  EXPECT_EQ(out["error"], "没有文件成功迁出：" + big.string() +
                              ": We encountered an internal error. Please try again.");
  ASSERT_TRUE(fs::exists(big));
  EXPECT_EQ(sha256_file_hex(big), sha);
  // The upload was aborted: nothing unfinished is left in the bucket.
  fs::path uploads = peer->dir() / "data" / "testbucket" / "._S3rver_uploads";
  EXPECT_TRUE(!fs::exists(uploads) || fs::is_empty(uploads));
  EXPECT_EQ(svc->state()["cloud"].size(), 0u);
  auto r = rows();
  EXPECT_FALSE(r[big.string()].archived);
  EXPECT_EQ(r[big.string()].object_key, "");
}

// A download cut off in the middle of its answer changes nothing on disk: the local file
// keeps its bytes and time, no partial file is left, and the row stays archived.
TEST_F(Offload, DownloadCutOffMidAnswerLeavesTheLocalFile) {
  FaultProxy proxy(peer->port());
  provider("A", "testbucket", proxy.endpoint());
  fs::path cut = dir / "files" / "cut.bin";
  fs::path whole = dir / "files" / "whole.bin";
  write_file(cut, std::string(2 * 1048576 + 3, 'c'));
  write_file(whole, std::string(70000, 'w'));
  scan();
  Json out = wait(post("/api/archive", {{"paths", {root()}}, {"move", false}}));
  ASSERT_EQ(out["state"], "done") << out;
  ASSERT_EQ(out["result"]["files"], 2);
  // The local copy changed since; an overwriting restore is cut off half-way.
  write_file(cut, "edited here");
  set_mtime(cut, 1500000000);
  proxy.control("rule", {{"match", "cut.bin"}, {"method", "GET"}, {"truncate", 1048576}});
  Json back = wait(post("/api/restore", {{"paths", {root()}}, {"overwrite", true}}));
  ASSERT_EQ(back["state"], "done") << back;
  EXPECT_EQ(back["result"]["files"], 1);
  ASSERT_EQ(back["result"]["errors"].size(), 1u) << back;
  EXPECT_EQ(back["result"]["errors"][0].get<std::string>().rfind("cut.bin: ", 0), 0u) << back;
  EXPECT_EQ(read_file(cut), "edited here");
  EXPECT_EQ(mtime_of(cut), 1500000000);
  EXPECT_EQ(partials(cut.parent_path()), std::vector<std::string>{});
  EXPECT_TRUE(read_file(whole) == std::string(70000, 'w'));
  auto r = rows();
  EXPECT_TRUE(r[cut.string()].archived);
  EXPECT_FALSE(r[whole.string()].archived);
}

}  // namespace
