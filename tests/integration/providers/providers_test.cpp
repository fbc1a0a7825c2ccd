// Providers, stitches and the balance as the desktop UI uses them: the real agent
// against s3rver behind the SigV4 gate, the fake service and the fake billing
// endpoint. Keys are stored through the private Secret Service (run the binary
// through tests/support/keyring.sh).
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "localdb/db.h"
#include "support/agent_proc.h"
#include "support/fake_service.h"
#include "support/needs.h"
#include "support/s3_peer.h"
#include "support/tempdir.h"
#include "util/home.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

// Distinct texts, so a search of the data directory finds nothing else by chance.
const char* kAk = "AKPROVTEST4417QX";
const char* kSk = "SkProvSecret-9f3b2c81-Zq";
const char* kVolcSecret = "volc-secret-Value-77";
// What a bucket's refusal of the HEAD of the connection test reads like.
const std::string kRefused =
    "权限不足（403）：当前密钥不能操作这个 Bucket。请确认子账号已获得该 Bucket 的列出、读取与写入权限。"
    "原始信息：对象存储请求失败 (403 HEAD)";

class Providers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    S3Peer::Options o;
    o.key = kAk;
    o.secret = kSk;
    peer_ = new S3Peer(o);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    MW_NEED_KEYRING();
  }

  Running start(const std::map<std::string, std::optional<std::string>>& env = {}) {
    auto e = env;
    e["TZ"] = "CST-8";  // expiry dates are read as local time
    return start_agent(dir.str(), "test-token-0123456789", e);
  }
  static void stop(Running& a) {
    a.proc->signal(SIGTERM);
    EXPECT_EQ(a.proc->wait(10), 0);
  }
  static Json req(Running& a, const std::string& method, const std::string& target,
                  const Json& body = Json::object(), int* status = nullptr) {
    net::ClientResponse r;
    try {
      r = call(a.port, method, target, a.token, method == "GET" ? "" : dump(body));
    } catch (const std::exception& e) {
      ADD_FAILURE() << method << " " << target << ": " << e.what() << "\nagent: " << a.proc->err();
      throw;
    }
    if (status) *status = r.status;
    return parse_json(r.body);
  }
  // The error of a request that must fail with `want_status`.
  static std::string fails(Running& a, const std::string& method, const std::string& target,
                           const Json& body, int want_status = 400) {
    int status = 0;
    Json r = req(a, method, target, body, &status);
    EXPECT_EQ(status, want_status) << r.dump();
    EXPECT_EQ(r["ok"], false);
    return r.value("error", "");
  }
  static Json form(const Json& extra = Json::object()) {
    Json m = {{"endpoint", peer_->endpoint()}, {"bucket", peer_->bucket()}, {"style", "path"},
              {"access_key", kAk},             {"secret_key", kSk}};
    m.update(extra);
    return m;
  }
  static Json listing(Running& a) { return req(a, "GET", "/api/providers")["providers"]; }
  static Json entry(Running& a, const std::string& id) {
    for (const Json& p : listing(a))
      if (p["id"] == id) return p;
    return nullptr;
  }
  Json save(Running& a, const Json& body, const std::string& target = "/api/providers") {
    int status = 0;
    Json r = req(a, "POST", target, body, &status);
    EXPECT_EQ(status, 200) << r.dump();
    return r["provider"];
  }
  std::vector<std::string> files_holding(const std::string& needle) {
    std::vector<std::string> hits;
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file() && read_file(e.path()).find(needle) != std::string::npos)
        hits.push_back(e.path().string());
    return hits;
  }
  void login(Running& a, FakeService& svc) {
    int status = 0;
    Json r = req(a, "POST", "/api/login", {{"server", svc.url()}, {"email", "u@x"}, {"password", "pw"}},
                 &status);
    ASSERT_EQ(status, 200) << r.dump();
  }

  static S3Peer* peer_;
  TempDir dir;
};
S3Peer* Providers::peer_ = nullptr;

const char* kKeyFields[] = {"access_key", "secret_key", "access_enc", "secret_enc"};

TEST_F(Providers, SaveMergesIntoTheStoredRecord) {
  Running a = start();
  Json p = save(a, form({{"label", ""}, {"style", "VIRTUAL"}, {"code", "s3"}, {"expires_at", "2024-05-01"},
                         {"quota_bytes", 1000}, {"renew_url", nullptr}}));
  std::string id = p["id"];
  ASSERT_EQ(id.size(), 14u);
  EXPECT_EQ(id.substr(0, 2), "pv");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_EQ(p["label"], "云存储");
  EXPECT_EQ(p["style"], "path");
  EXPECT_EQ(p["expires_at"], 1714492800);
  EXPECT_EQ(p["has_key"], true);
  EXPECT_EQ(p["enabled"], 1);
  EXPECT_EQ(p["renew_url"], "");
  for (const char* k : kKeyFields) EXPECT_FALSE(p.contains(k)) << k;

  // Blank keys and label keep what is stored; an absent endpoint stays, the other
  // fields present change. The path's id wins over the body's.
  Json q = save(a, {{"id", "ignored"}, {"label", "Bucket A"}, {"access_key", ""}, {"secret_key", nullptr},
                    {"style", "virtual"}, {"code", ""}, {"expires_at", "2024/05/01 13:45"}},
                "/api/providers/" + id);
  EXPECT_EQ(q["id"], id);
  EXPECT_EQ(q["label"], "Bucket A");
  EXPECT_EQ(q["style"], "virtual");
  EXPECT_EQ(q["code"], "");
  EXPECT_EQ(q["endpoint"], peer_->endpoint());
  EXPECT_EQ(q["quota_bytes"], 1000);
  EXPECT_EQ(q["expires_at"], 1714492800);
  EXPECT_EQ(q["created_at"], p["created_at"]);
  EXPECT_EQ(q["has_key"], true);
  EXPECT_TRUE(entry(a, "ignored").is_null());
  save(a, {{"label", ""}, {"style", "path"}, {"expires_at", "1714492801"}}, "/api/providers/" + id);
  EXPECT_EQ(entry(a, id)["label"], "Bucket A");
  EXPECT_EQ(entry(a, id)["expires_at"], 1714492801);

  // The kept keys still open the bucket: a test without keys takes the stored ones.
  Json t = req(a, "POST", "/api/providers/test", {{"id", id}});
  EXPECT_EQ(t["ok"], true) << t.dump();
  EXPECT_TRUE(t["ms"].is_number_integer());
  // A new secret alone replaces only the secret: the stored access key now signs
  // with the wrong secret, and the bucket refuses the HEAD (which has no body to
  // tell why).
  save(a, {{"secret_key", "not-the-secret"}}, "/api/providers/" + id);
  EXPECT_EQ(fails(a, "POST", "/api/providers/test", {{"id", id}}), kRefused);
  save(a, {{"secret_key", kSk}}, "/api/providers/" + id);
  EXPECT_EQ(req(a, "POST", "/api/providers/test", {{"id", id}})["ok"], true);

  // A text that is no date fails and changes nothing; an empty one clears the expiry.
  Json before = entry(a, id);
  EXPECT_EQ(fails(a, "POST", "/api/providers/" + id, {{"expires_at", "next week"}, {"label", "X"}}),
            "时间格式无效");
  EXPECT_EQ(fails(a, "POST", "/api/providers/" + id, {{"expires_at", Json::array({1})}}), "时间格式无效");
  EXPECT_EQ(entry(a, id), before);
  EXPECT_EQ(save(a, {{"expires_at", ""}}, "/api/providers/" + id)["expires_at"], 0);

  // An endpoint present but empty clears it.
  EXPECT_EQ(save(a, {{"endpoint", ""}}, "/api/providers/" + id)["endpoint"], "");

  // One key alone is not a key pair.
  Json half = save(a, {{"label", "half"}, {"access_key", "only-access"}});
  EXPECT_EQ(half["has_key"], false);
  stop(a);
}

TEST_F(Providers, ConnectionTestDecidesTheSave) {
  Running a = start();
  struct Case {
    Json extra;
    std::string error;  // the start of the S3 client's message
  };
  int closed = free_port();
  const Case cases[] = {
      {{{"secret_key", "wrong-secret"}}, kRefused},
      {{{"access_key", "AKSOMEONEELSE"}}, kRefused},
      {{{"bucket", "no-such-bucket"}}, "对象存储请求失败 (404 HEAD)"},
      {{{"endpoint", "http://127.0.0.1:" + std::to_string(closed)}}, "无法连接对象存储："},
      {{{"endpoint", "ftp://x"}}, "Endpoint 格式无效"},
      {{{"bucket", " "}}, "Bucket 为空"},
      {{{"access_key", nullptr}}, "AccessKey / SecretKey 未填写"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    Json body = form(c.extra);
    body["test"] = 1;
    std::string e = fails(a, "POST", "/api/providers", body);
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    EXPECT_EQ(e.find(kSk), std::string::npos);
  }
  EXPECT_EQ(listing(a), Json::array());

  Json ok = form({{"test", true}, {"label", "tested"}});
  Json p = save(a, ok);
  EXPECT_EQ(p["label"], "tested");
  EXPECT_FALSE(p.contains("test"));
  std::string id = p["id"];
  // An edit that leaves the keys blank is tested with the stored ones.
  save(a, form({{"access_key", ""}, {"secret_key", ""}, {"label", "edited"}, {"test", 1}}),
       "/api/providers/" + id);
  EXPECT_EQ(entry(a, id)["label"], "edited");
  // A failing test of an edit leaves the stored record as it was.
  Json before = entry(a, id);
  fails(a, "POST", "/api/providers/" + id, form({{"bucket", "no-such-bucket"}, {"test", 1}}));
  EXPECT_EQ(entry(a, id), before);

  // The test endpoint alone.
  Json t = req(a, "POST", "/api/providers/test", form());
  EXPECT_EQ(t, (Json{{"ok", true}, {"ms", t["ms"]}}));
  EXPECT_GE(t["ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(fails(a, "POST", "/api/providers/test", Json::object()), "缺少 endpoint");
  EXPECT_EQ(fails(a, "POST", "/api/providers/test", form({{"bucket", ""}})), "缺少 bucket");
  Json nostyle = form();
  nostyle.erase("style");
  EXPECT_EQ(fails(a, "POST", "/api/providers/test", nostyle), "缺少 style");
  // Fields in the body win over the stored ones, even when empty.
  EXPECT_EQ(req(a, "POST", "/api/providers/test", {{"id", id}, {"bucket", "other-bucket"}})["ok"], true);
  EXPECT_EQ(fails(a, "POST", "/api/providers/test", {{"id", id}, {"secret_key", ""}}),
            "AccessKey / SecretKey 未填写");
  EXPECT_EQ(fails(a, "POST", "/api/providers/test", {{"id", id}, {"bucket", "no-such-bucket"}}),
            "对象存储请求失败 (404 HEAD)");
  stop(a);
}

TEST_F(Providers, ListingDeletionAndOddIds) {
  Running a = start();
  std::int64_t t = now();
  std::string id = save(a, form({{"label", "b-main"}, {"expires_at", t + 3600}}))["id"];
  std::string gone = save(a, form({{"label", "C-ended"}, {"expires_at", t - 1}}))["id"];
  std::string later = save(a, form({{"label", "a-later"}, {"expires_at", t + 3 * 86400 + 600}}))["id"];
  std::string none = save(a, form({{"label", "D-none"}}))["id"];
  // Ids of the caller are used unchanged, "/" and "%" included.
  std::string odd = save(a, form({{"label", "odd"}}), "/api/providers/a%2Fb%25c")["id"];
  EXPECT_EQ(odd, "a/b%c");
  stop(a);

  {
    // Three archived files and a cloud drive tree for the first provider, one archived
    // file without an object key for another.
    DB db(dir / "index.db");
    std::vector<Json> rows;
    for (int i = 0; i < 4; ++i)
      rows.push_back({{"path", "/data/f" + std::to_string(i)}, {"size", 100 + i}});
    db.put(rows);
    for (int i = 0; i < 3; ++i) db.cloud("/data/f" + std::to_string(i), id, "_marrowick/objects/k" + std::to_string(i));
    db.cloud("/data/f3", gone, "");
    db.cd_mkdirs(id, "/docs");
    db.cd_add(id, "/docs/a.txt", "a.txt", false, "_marrowick/drive/a.txt", 5, t);
  }

  a = start();
  Json list = listing(a);
  std::vector<std::string> labels;
  for (const Json& e : list) labels.push_back(e["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"a-later", "b-main", "C-ended", "D-none", "odd"}));
  for (const Json& e : list)
    for (const char* k : kKeyFields) EXPECT_FALSE(e.contains(k)) << k;
  Json main = entry(a, id);
  EXPECT_EQ(main["archived_files"], 3);
  EXPECT_EQ(main["archived_bytes"], 100 + 101 + 102);
  EXPECT_EQ(main["days_left"], 0);
  EXPECT_EQ(entry(a, gone)["days_left"], -1);
  EXPECT_EQ(entry(a, gone)["archived_files"], 1);
  EXPECT_EQ(entry(a, later)["days_left"], 3);
  EXPECT_TRUE(entry(a, none)["days_left"].is_null());
  EXPECT_EQ(entry(a, none)["archived_bytes"], 0);

  // Refused while cloud files remain; a force that is no number is an unexpected error.
  EXPECT_EQ(fails(a, "DELETE", "/api/providers/" + id, Json::object()),
            "该云存储仍有 3 个云端文件，请先迁回或确认强制删除");
  EXPECT_EQ(fails(a, "DELETE", "/api/providers/" + id + "?force=0", Json::object()),
            "该云存储仍有 3 个云端文件，请先迁回或确认强制删除");
  EXPECT_EQ(fails(a, "DELETE", "/api/providers/" + id + "?force=yes", Json::object(), 500).rfind("本地服务异常：", 0),
            0u);
  EXPECT_FALSE(entry(a, id).is_null());
  // The archived row without an object key strands nothing.
  EXPECT_EQ(req(a, "DELETE", "/api/providers/" + gone)["deleted"], gone);

  Json d = req(a, "DELETE", "/api/providers/" + id + "?force=1");
  EXPECT_EQ(d, (Json{{"deleted", id}, {"ok", true}}));
  EXPECT_TRUE(entry(a, id).is_null());
  EXPECT_EQ(req(a, "DELETE", "/api/providers/a%2Fb%25c")["deleted"], "a/b%c");
  EXPECT_TRUE(entry(a, "a/b%c").is_null());
  // A DELETE on "test" is a provider id, not the test endpoint.
  EXPECT_EQ(req(a, "DELETE", "/api/providers/test")["deleted"], "test");
  stop(a);

  DB db(dir / "index.db");
  EXPECT_TRUE(db.cd_list(id, "").empty());
  EXPECT_FALSE(db.cd_get(id, "/docs/a.txt"));
  auto f0 = db.file("/data/f0");
  ASSERT_TRUE(f0);
  EXPECT_EQ(f0->provider_id, id);
  EXPECT_EQ(f0->object_key, "_marrowick/objects/k0");
  EXPECT_TRUE(f0->archived);
  EXPECT_EQ(db.arch(id).size(), 3u);
}

TEST_F(Providers, Stitches) {
  Running a = start();
  std::string p1 = save(a, form({{"label", "one"}}))["id"];
  std::string p2 = save(a, form({{"label", "two"}}))["id"];
  struct Bad {
    Json body;
    std::string error;
  };
  const Bad bad[] = {
      {Json::object(), "请至少选择一个云存储"},
      {{{"providers", p1}}, "请至少选择一个云存储"},
      {{{"providers", Json::array()}}, "请至少选择一个云存储"},
      {{{"providers", {p1, "nope"}}}, "云存储不存在"},
      {{{"providers", {p1, nullptr}}}, "云存储不存在"},
      {{{"providers", {p1, Json::object()}}}, "云存储不存在"},
  };
  for (const Bad& b : bad) EXPECT_EQ(fails(a, "POST", "/api/stitches", b.body), b.error) << b.body.dump();
  EXPECT_EQ(req(a, "GET", "/api/stitches")["stitches"], Json::array());

  std::string long_name;
  for (int i = 0; i < 80; ++i) long_name += i % 2 ? "接" : "s";
  Json s = req(a, "POST", "/api/stitches", {{"providers", {p2, p1}}, {"name", long_name}})["stitch"];
  std::string first = s["id"];
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(s["name"], long_name.substr(0, 30 * 1 + 30 * 3));  // 60 characters
  EXPECT_EQ(s["providers"], (Json{p2, p1}));
  EXPECT_EQ(s["strategy"], "round_robin");
  Json s2 = req(a, "POST", "/api/stitches", {{"providers", {p1}}, {"id", "st-2"}})["stitch"];
  EXPECT_EQ(s2["name"], "云存储拼接");

  // Re-saving keeps created_at and the place in the listing.
  Json again = req(a, "POST", "/api/stitches",
                   {{"id", first}, {"providers", {p1}}, {"name", "renamed"}, {"strategy", "fill"}})["stitch"];
  EXPECT_EQ(again["created_at"], s["created_at"]);
  Json all = req(a, "GET", "/api/stitches")["stitches"];
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], first);
  EXPECT_EQ(all[0]["name"], "renamed");
  EXPECT_EQ(all[0]["strategy"], "fill");

  EXPECT_EQ(req(a, "DELETE", "/api/stitches/st-2")["deleted"], "st-2");
  EXPECT_EQ(req(a, "GET", "/api/stitches")["stitches"].size(), 1u);
  // Deleting a member provider leaves the stitch as it is.
  req(a, "DELETE", "/api/providers/" + p1);
  EXPECT_EQ(req(a, "GET", "/api/stitches")["stitches"][0]["providers"], (Json{p1}));
  stop(a);
}

TEST_F(Providers, ServiceSyncOnlyWhenLoggedInAndNoReadableSecretAtRest) {
  FakeService svc;
  Running a = start();
  // Logged out: nothing reaches the service.
  std::string early = save(a, form({{"label", "early"}}))["id"];
  req(a, "POST", "/api/stitches", {{"providers", {early}}, {"id", "st-early"}});
  req(a, "DELETE", "/api/stitches/st-early");
  EXPECT_EQ(svc.requests().size(), 0u);

  login(a, svc);
  std::string token = svc.state()["tokens"].begin().key();
  EXPECT_TRUE(svc.state()["providers"].contains(early));  // the login's metadata push

  std::string id = save(a, form({{"label", "synced"}, {"code", "s3"}}))["id"];
  Json sent = svc.state()["providers"][id];
  EXPECT_EQ(sent["label"], "synced");
  req(a, "POST", "/api/stitches", {{"providers", {id}}, {"id", "st-1"}, {"name", "n"}});
  EXPECT_EQ(svc.state()["stitches"]["st-1"]["providers"], (Json{id}));
  for (const Json& r : svc.requests()) {
    std::string body = r.value("body", "");
    EXPECT_EQ(body.find(kAk), std::string::npos);
    EXPECT_EQ(body.find(kSk), std::string::npos);
  }

  // Failures of the service are logged; the local change stands.
  svc.script(Json{{"prefix", "/api/providers"}, {"status", 500}, {"json", {{"ok", false}, {"error", "down"}}}});
  svc.script(Json{{"prefix", "/api/stitches"}, {"status", 500}, {"json", {{"ok", false}, {"error", "down"}}}});
  int status = 0;
  Json r = req(a, "POST", "/api/providers/" + id, {{"label", "while down"}}, &status);
  EXPECT_EQ(status, 200) << r.dump();
  EXPECT_EQ(entry(a, id)["label"], "while down");
  EXPECT_EQ(req(a, "POST", "/api/stitches", {{"providers", {id}}, {"id", "st-1"}, {"name", "m"}})["stitch"]["name"],
            "m");
  EXPECT_EQ(req(a, "DELETE", "/api/stitches/st-1", Json::object(), &status)["deleted"], "st-1");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(req(a, "DELETE", "/api/providers/" + early, Json::object(), &status)["deleted"], early);
  EXPECT_EQ(status, 200);
  stop(a);
  std::string log = read_file(dir / "logs" / "agent.log");
  for (const char* line : {"provider sync: ", "stitch sync: ", "stitch delete: ", "provider delete: "})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // Neither key nor token is readable anywhere in the data directory.
  for (const std::string& secret : {std::string(kAk), std::string(kSk), token})
    EXPECT_EQ(files_holding(secret), std::vector<std::string>{}) << secret;
}

TEST_F(Providers, BalanceOfAVolcengineProvider) {
  std::string ca = test_ca();
  int port = free_port();
  PeerProcess volc;
  volc.start({"node", (peers_dir() / "fake-volc.js").string(), "--port", std::to_string(port), "--cert",
              ca + "/server.pem", "--key", ca + "/server.key", "--secret", kVolcSecret},
             dir / "fake-volc.log");
  ASSERT_TRUE(wait_tcp(port));
  Running a = start({{"MW_CA_BUNDLE", ca + "/ca.pem"}, {"MW_VOLC_HOST", "127.0.0.1:" + std::to_string(port)}});

  std::string v = save(a, {{"code", "volcengine"}, {"access_key", "ok"}, {"secret_key", kVolcSecret}})["id"];
  Json b = req(a, "GET", "/api/providers/" + v + "/balance");
  EXPECT_EQ(b.dump(),
            R"({"AccountID":2100123456,"AvailableBalance":"1024.50","CashBalance":"1000.00",)"
            R"("CreditLimit":"50.00","FreezeAmount":"0.00","ArrearsBalance":"0.00","ok":true})");

  std::string denied = save(a, {{"code", "volcengine"}, {"access_key", "denied"}, {"secret_key", kVolcSecret}})["id"];
  EXPECT_EQ(fails(a, "GET", "/api/providers/" + denied + "/balance", Json::object()).rfind("权限不足（403）", 0), 0u);
  std::string nokeys = save(a, {{"code", "volcengine"}})["id"];
  EXPECT_EQ(fails(a, "GET", "/api/providers/" + nokeys + "/balance", Json::object()),
            "请先填写火山引擎的 AccessKey 与 SecretKey");
  std::string other = save(a, form({{"code", "aliyun"}}))["id"];
  EXPECT_EQ(fails(a, "GET", "/api/providers/" + other + "/balance", Json::object()),
            "余额查询目前只支持火山引擎（Beta）");
  EXPECT_EQ(fails(a, "GET", "/api/providers/x%2F%25y/balance", Json::object()), "云存储不存在");
  stop(a);
}

TEST_F(Providers, BadBodiesStoreNothing) {
  Running a = start();
  std::string id = save(a, form({{"label", "kept"}}))["id"];
  Json before = listing(a);

  auto raw = [&](const std::string& target, const std::string& body) {
    auto r = call(a.port, "POST", target, a.token, body);
    return std::make_pair(r.status, parse_json(r.body).value("error", ""));
  };
  std::string junk(2097152, '\x01');
  for (std::size_t i = 0; i < junk.size(); i += 7) junk[i] = static_cast<char>('{' + i % 3);
  EXPECT_EQ(raw("/api/providers", junk), std::make_pair(400, std::string("JSON 格式错误")));
  EXPECT_EQ(raw("/api/providers/" + id, junk + "x"), std::make_pair(400, std::string("请求体过大")));
  EXPECT_EQ(raw("/api/stitches", "[1,2]"), std::make_pair(400, std::string("请求体必须是对象")));

  // A huge but well-formed body of unknown fields saves a provider and nothing else.
  Json big = form({{"label", "big"}, {"junk", std::string(1500000, 'j')}});
  Json p = save(a, big);
  EXPECT_FALSE(p.contains("junk"));
  req(a, "DELETE", "/api/providers/" + p["id"].get<std::string>());

  // Whole-number fields that are none fail as unexpected errors before anything is stored.
  for (const Json& v : {Json("12 MB"), Json::object(), Json::array({1})}) {
    std::string e = fails(a, "POST", "/api/providers/" + id, {{"quota_bytes", v}, {"label", "changed"}}, 500);
    EXPECT_EQ(e.rfind("本地服务异常：", 0), 0u) << e;
  }
  fails(a, "POST", "/api/providers", form({{"used_bytes", "lots"}, {"label", "new"}}), 500);
  EXPECT_EQ(listing(a), before);
  stop(a);
}

}  // namespace
