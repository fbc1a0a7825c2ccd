// The account as the desktop UI uses it: login, registration, logout, devices and
// summary through the local API, against the fake service. Needs the private keyring
// (scripts/test runs every test inside one).
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/agent_proc.h"
#include "support/fake_service.h"
#include "support/needs.h"
#include "support/tempdir.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace mw;
using namespace mw::test;

namespace {

class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    MW_NEED_KEYRING();
    svc = std::make_unique<FakeService>();
  }
  Running start() { return start_agent(dir.str()); }
  static void stop(Running& a) {
    a.proc->signal(SIGTERM);
    EXPECT_EQ(a.proc->wait(10), 0);
  }
  static Json post(Running& a, const std::string& route, const Json& body, int* status = nullptr) {
    auto r = call(a.port, "POST", route, a.token, dump(body));
    if (status) *status = r.status;
    return parse_json(r.body);
  }
  static Json get(Running& a, const std::string& route) {
    return parse_json(call(a.port, "GET", route, a.token).body);
  }
  int count(const std::string& method, const std::string& path) {
    int n = 0;
    for (auto& r : svc->requests())
      if (r["method"] == method && r["path"] == path) ++n;
    return n;
  }
  // Every file of the data directory that holds `needle` as bytes.
  std::vector<std::string> files_holding(const std::string& needle) {
    std::vector<std::string> hits;
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file() && read_file(e.path()).find(needle) != std::string::npos)
        hits.push_back(e.path().string());
    return hits;
  }

  TempDir dir;
  std::unique_ptr<FakeService> svc;
};

}  // namespace

TEST_F(Account, LoginSurvivesARestartAndNoReadableTokenIsStored) {
  Running a = start();
  get(a, "/api/status");  // the agent's start (drive credentials) is over once this answers
  // A failed login (known e-mail, wrong password) changes nothing.
  svc->script(Json{{"method", "POST"}, {"path", "/api/auth/login"}, {"times", 1}, {"status", 401},
                   {"json", {{"ok", false}, {"error", "邮箱或密码错误"}, {"hint", "x"}}}});
  Json before = load_json(dir / "config.json");
  int status = 0;
  Json bad = post(a, "/api/login", {{"server", svc->url()}, {"email", "u@x"}, {"password", "p"}}, &status);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(bad["error"], "邮箱或密码错误");
  EXPECT_EQ(bad["data"]["hint"], "x");
  EXPECT_EQ(load_json(dir / "config.json"), before);

  Json st = post(a, "/api/login", {{"server", "http://" + svc->url().substr(7) + "//"},
                                   {"email", "u@x"}, {"password", "pw"}}, &status);
  ASSERT_EQ(status, 200) << st.dump();
  EXPECT_EQ(st["logged_in"], true);
  EXPECT_EQ(st["server"], svc->url());
  Json c = load_json(dir / "config.json");
  EXPECT_EQ(c["server"], svc->url());
  EXPECT_GT(c["auth_at"].get<std::int64_t>(), 0);
  Json tokens = svc->state()["tokens"];
  ASSERT_EQ(tokens.size(), 1u);
  std::string token = tokens.begin().key();
  EXPECT_NE(c["token"].get<std::string>(), token);
  EXPECT_TRUE(files_holding(token).empty()) << files_holding(token).front();
  EXPECT_EQ(count("POST", "/api/auth/login"), 2);
  EXPECT_EQ(count("POST", "/api/providers"), 0);  // nothing to push yet

  stop(a);
  Running b = start();
  EXPECT_EQ(get(b, "/api/status")["logged_in"], true);
  Json devs = get(b, "/api/devices");
  EXPECT_TRUE(devs["devices"].is_array());
  auto reqs = svc->requests();
  EXPECT_EQ(reqs.back()["headers"]["authorization"], "Bearer " + token);

  // Logout: one call to the service, token and user emptied, server and auth_at kept.
  svc->script(Json{{"method", "POST"}, {"path", "/api/auth/logout"}, {"status", 500}, {"body", "down"}});
  Json out = post(b, "/api/logout", Json::object(), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(out["logged_in"], false);
  EXPECT_EQ(count("POST", "/api/auth/logout"), 1);
  Json c2 = load_json(dir / "config.json");
  EXPECT_EQ(c2["token"], "");
  EXPECT_EQ(c2["user"], Json::object());
  EXPECT_EQ(c2["server"], svc->url());
  EXPECT_EQ(c2["auth_at"], c["auth_at"]);

  // Logged out: devices is [] without a request.
  std::size_t n = svc->requests().size();
  EXPECT_EQ(get(b, "/api/devices")["devices"], Json::array());
  EXPECT_EQ(svc->requests().size(), n);
  stop(b);
}

TEST_F(Account, ServerAddressIsNormalised) {
  Running a = start();
  int status = 0;
  Json e = post(a, "/api/login", {{"server", "  "}, {"email", "u@x"}, {"password", "p"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(e["error"], "请填写服务器地址");
  // Without a scheme, https is assumed: the plain fake service then cannot answer, and
  // nothing is stored.
  e = post(a, "/api/login", {{"server", " " + svc->url().substr(7) + "/ "}, {"email", "u@x"}, {"password", "p"}},
           &status);
  EXPECT_NE(status, 200);
  EXPECT_EQ(load_json(dir / "config.json")["server"], "");
  stop(a);
}

TEST_F(Account, EarlierReadableTokenStillLogsIn) {
  // A config.json written by an earlier version kept the token readable.
  Running a = start();
  post(a, "/api/login", {{"server", svc->url()}, {"email", "old@x"}, {"password", "pw"}});
  std::string token = svc->state()["tokens"].begin().key();
  stop(a);
  Json c = load_json(dir / "config.json");
  c["token"] = token;
  save_json(dir / "config.json", c);
  Running b = start();
  EXPECT_EQ(get(b, "/api/status")["logged_in"], true);
  get(b, "/api/devices");
  EXPECT_EQ(svc->requests().back()["headers"]["authorization"], "Bearer " + token);
  stop(b);
}

TEST_F(Account, RegistrationCodeSummaryAndMeta) {
  Running a = start();
  int status = 0;
  Json code = post(a, "/api/register/code", {{"server", svc->url()}, {"email", "n@x"}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(code, (Json{{"ok", true}, {"sent", true}}));
  EXPECT_TRUE(load_json(dir / "config.json")["token"] == "");

  Json wrong = post(a, "/api/register", {{"server", svc->url()}, {"email", "n@x"}, {"password", "pw"},
                                         {"name", "N"}, {"code", "000000"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(wrong["error"], "验证码错误");
  Json st = post(a, "/api/register", {{"server", svc->url()}, {"email", "n@x"}, {"password", "pw"},
                                      {"name", "N"}, {"code", FakeService::kRegisterCode}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(st["logged_in"], true);

  // The summary never fails on the service's account.
  svc->script(Json{{"path", "/api/summary"}, {"status", 502}, {"body", "bad gateway"}});
  auto r = call(a.port, "GET", "/api/summary", a.token);
  EXPECT_EQ(r.status, 200);
  Json s = parse_json(r.body);
  EXPECT_EQ(s["remote"], Json::object());
  EXPECT_EQ(s["local"], (Json{{"files", 0}, {"bytes", 0}, {"archived", 0}}));
  EXPECT_EQ(s["providers"], Json::array());
  EXPECT_EQ(s["logs"], Json::array());

  Json m = post(a, "/api/sync/meta", Json::object(), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(m["meta_error"], "");
  EXPECT_GT(load_json(dir / "config.json")["meta_at"].get<std::int64_t>(), 0);
  stop(a);
}

// One provider refused by the service must not keep the others from being pushed; the
// refusal is what meta_error shows until a clean run empties it.
TEST_F(Account, MetaSyncGoesOnPastAFailedPush) {
  Running a = start();
  int status = 0;
  // Saved while logged out: nothing is pushed until the login's sync.
  for (const char* label : {"gamma", "Beta", "alpha"}) {
    Json p = post(a, "/api/providers",
                  {{"id", std::string("pv-") + label}, {"label", label},
                   {"endpoint", "http://127.0.0.1:9"}, {"bucket", "b"}},
                  &status);
    ASSERT_EQ(status, 200) << p.dump();
  }
  Json st = post(a, "/api/stitches", {{"id", "st-1"}, {"providers", {"pv-alpha", "pv-Beta"}}},
                 &status);
  ASSERT_EQ(status, 200) << st.dump();
  post(a, "/api/login", {{"server", svc->url()}, {"email", "u@x"}, {"password", "pw"}}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(load_json(dir / "config.json")["meta_error"], "");

  // Pushes of this run, in order: the providers by label (case aside), then the stitch.
  auto pushes_since = [&](std::size_t from) {
    std::vector<std::string> ids;
    Json reqs = svc->requests();
    for (std::size_t i = from; i < reqs.size(); ++i)
      if (reqs[i]["method"] == "POST" &&
          (reqs[i]["path"] == "/api/providers" || reqs[i]["path"] == "/api/stitches"))
        ids.push_back(reqs[i]["json"].value("id", ""));
    return ids;
  };
  const std::vector<std::string> all = {"pv-alpha", "pv-Beta", "pv-gamma", "st-1"};
  svc->reset();
  svc->script(Json{{"method", "POST"}, {"path", "/api/providers"}, {"times", 1}, {"status", 400},
                   {"json", {{"ok", false}, {"error", "存储记录被拒绝"}}}});
  // reset() forgot the login: log in again, which runs the sync (and the failing push).
  post(a, "/api/login", {{"server", svc->url()}, {"email", "u@x"}, {"password", "pw"}}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(pushes_since(0), all);
  EXPECT_EQ(load_json(dir / "config.json")["meta_error"], "存储记录被拒绝");
  Json stored = svc->state()["providers"];
  EXPECT_FALSE(stored.contains("pv-alpha"));
  EXPECT_TRUE(stored.contains("pv-Beta"));
  EXPECT_TRUE(stored.contains("pv-gamma"));
  EXPECT_TRUE(svc->state()["stitches"].contains("st-1"));

  // The next run succeeds throughout and empties the error.
  std::size_t before = svc->requests().size();
  Json m = post(a, "/api/sync/meta", Json::object(), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(m["meta_error"], "");
  EXPECT_EQ(load_json(dir / "config.json")["meta_error"], "");
  EXPECT_EQ(pushes_since(before), all);
  EXPECT_TRUE(svc->state()["providers"].contains("pv-alpha"));
  stop(a);
}
