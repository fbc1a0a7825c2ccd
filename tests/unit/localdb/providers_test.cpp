#include <algorithm>
// Providers and stitches as the index stores them.
#include <gtest/gtest.h>

#include "db_fixture.h"

namespace mw::test {
namespace {

using Providers = DbTest;

Json raw_row(DB& db, const std::string& id) {
  return *db.one("SELECT * FROM providers WHERE id = ?", {id});
}

TEST_F(Providers, NewProviderGetsDefaultsAndStoredKeys) {
  Provider p = db->savep(Json{{"access_key", "AKID"}, {"secret_key", "秘密"}});
  EXPECT_EQ(p.id.size(), 16u);
  EXPECT_EQ(p.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(p.to_json().dump(),
            Json({{"id", p.id}, {"code", ""}, {"label", "云存储"}, {"endpoint", ""}, {"region", ""},
                  {"bucket", ""}, {"style", "path"}, {"quota_bytes", 0}, {"used_bytes", 0},
                  {"expires_at", 0}, {"renew_url", ""}, {"enabled", 1}, {"created_at", clock},
                  {"updated_at", clock}, {"has_key", true}})
                .dump());
  // Only the stored form reaches the file.
  Json raw = raw_row(*db, p.id);
  EXPECT_EQ(raw["access_enc"], "t:" + b64("AKID"));
  EXPECT_EQ(raw["secret_enc"], "t:" + b64("秘密"));
  for (const auto& [k, v] : raw.items()) {
    if (v.is_string()) {
      EXPECT_EQ(v.get<std::string>().find("AKID"), std::string::npos) << k;
    }
  }

  auto s = db->prov(p.id, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->access_key, "AKID");
  EXPECT_EQ(s->secret_key, "秘密");
  Json sj = s->secret_json();
  EXPECT_EQ(sj["access_key"], "AKID");
  EXPECT_FALSE(sj.contains("has_key"));
  EXPECT_FALSE(sj.contains("access_enc"));
  Json pj = db->prov(p.id)->to_json();
  for (const char* k : {"access_enc", "secret_enc", "access_key", "secret_key"})
    EXPECT_FALSE(pj.contains(k)) << k;
}

TEST_F(Providers, SaveMergesIntoTheStoredRow) {
  db->savep(Json{{"id", "pv1"}, {"code", "volcengine"}, {"label", "Mine"},
                 {"endpoint", " https://s3.example "}, {"region", "cn"}, {"bucket", "b1"},
                 {"style", "virtual"}, {"access_key", "A1"}, {"secret_key", "S1"},
                 {"quota_bytes", "1000"}, {"used_bytes", 5.9}, {"expires_at", 1800000000},
                 {"renew_url", "https://renew"}, {"enabled", true}});
  std::int64_t created = clock;
  Json stored = raw_row(*db, "pv1");
  EXPECT_EQ(stored["endpoint"], "https://s3.example");
  EXPECT_EQ(stored["quota_bytes"], 1000);
  EXPECT_EQ(stored["used_bytes"], 5);

  clock += 10;
  // Blank keys and an empty label keep what is stored; absent fields keep theirs.
  Provider p = db->savep(Json{{"id", "pv1"}, {"label", ""}, {"access_key", ""}, {"secret_key", nullptr}});
  EXPECT_EQ(p.label, "Mine");
  EXPECT_EQ(p.endpoint, "https://s3.example");
  EXPECT_EQ(p.style, "virtual");
  EXPECT_EQ(p.code, "volcengine");
  EXPECT_EQ(p.created_at, created);
  EXPECT_EQ(p.updated_at, clock);
  EXPECT_EQ(raw_row(*db, "pv1")["access_enc"], stored["access_enc"]);
  EXPECT_EQ(raw_row(*db, "pv1")["secret_enc"], stored["secret_enc"]);
  EXPECT_TRUE(forgotten.empty());

  // A new secret key replaces that key alone; the old stored form is released.
  db->savep(Json{{"id", "pv1"}, {"secret_key", "S2"}});
  auto s = db->prov("pv1", true);
  EXPECT_EQ(s->access_key, "A1");
  EXPECT_EQ(s->secret_key, "S2");
  EXPECT_EQ(forgotten, std::vector<std::string>{stored["secret_enc"].get<std::string>()});

  // Present-but-empty fields clear; style outside the two names falls back to path.
  p = db->savep(Json{{"id", "pv1"}, {"endpoint", ""}, {"code", ""}, {"style", "VIRTUAL"},
                     {"quota_bytes", nullptr}, {"renew_url", nullptr}, {"enabled", 0}});
  EXPECT_EQ(p.endpoint, "");
  EXPECT_EQ(p.code, "");
  EXPECT_EQ(p.style, "path");
  EXPECT_EQ(p.quota_bytes, 0);
  EXPECT_EQ(p.used_bytes, 5);
  EXPECT_EQ(p.renew_url, "");
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.region, "cn");
  EXPECT_EQ(db->savep(Json{{"id", "pv1"}, {"enabled", "yes"}}).enabled, true);
}

TEST_F(Providers, FailedProtectionStoresNothing) {
  db->savep(Json{{"id", "pv1"}, {"label", "Old"}, {"access_key", "A"}});
  Json before = raw_row(*db, "pv1");
  protect_fails = true;
  EXPECT_THROW(db->savep(Json{{"id", "pv1"}, {"label", "New"}, {"secret_key", "S"}}),
               std::runtime_error);
  EXPECT_THROW(db->savep(Json{{"id", "pv2"}, {"access_key", "A"}}), std::runtime_error);
  EXPECT_EQ(raw_row(*db, "pv1"), before);
  EXPECT_FALSE(db->prov("pv2"));
  EXPECT_THROW(db->savep(Json{{"id", "pv1"}, {"quota_bytes", "lots"}}), std::invalid_argument);
}

TEST_F(Providers, ABadFieldStrandsNoStoredKey) {
  // Every stored form that protect hands out must end in the row or be forgotten again.
  std::vector<std::string> handed_out;
  DBOptions o = options();
  o.protect = [&](const std::string& s) {
    handed_out.push_back("t:" + b64(s));
    return handed_out.back();
  };
  db.reset();
  db = std::make_unique<DB>(dir / "index.db", o);
  EXPECT_THROW(db->savep(Json{{"id", "pv1"}, {"access_key", "A"}, {"secret_key", "S"},
                              {"used_bytes", "lots"}}),
               std::invalid_argument);
  for (const auto& f : handed_out)
    EXPECT_NE(std::find(forgotten.begin(), forgotten.end(), f), forgotten.end()) << f << " stranded";
  EXPECT_FALSE(db->prov("pv1"));
}

TEST_F(Providers, SaveSurvivesADeleteRightAfterTheWrite) {
  // Replacing a key releases the old stored form once the row is written; a delete by
  // another thread can land in that same moment.
  DBOptions o = options();
  std::unique_ptr<DB> racy;
  o.forget = [&](const std::string&) { racy->x("DELETE FROM providers WHERE id = ?", {"pv1"}); };
  racy = std::make_unique<DB>(dir / "racy.db", o);
  racy->savep(Json{{"id", "pv1"}, {"label", "Old"}, {"access_key", "A1"}, {"secret_key", "S1"}});
  Provider p = racy->savep(Json{{"id", "pv1"}, {"label", "New"}, {"access_key", "A2"}});
  EXPECT_EQ(p.id, "pv1");
  EXPECT_EQ(p.label, "New");
  EXPECT_EQ(p.access_enc, "t:" + b64("A2"));
  EXPECT_FALSE(racy->prov("pv1"));
}

TEST_F(Providers, HasKeyNeedsBothKeys) {
  EXPECT_FALSE(db->savep(Json{{"id", "a"}, {"access_key", "A"}}).has_key());
  EXPECT_FALSE(db->prov("a")->to_json()["has_key"].get<bool>());
  EXPECT_TRUE(db->savep(Json{{"id", "a"}, {"secret_key", "S"}}).to_json()["has_key"].get<bool>());
}

TEST_F(Providers, ListByLabelIgnoringCaseAndDelete) {
  db->savep(Json{{"id", "p1"}, {"label", "beta"}, {"access_key", "A"}, {"secret_key", "S"}});
  db->savep(Json{{"id", "p2"}, {"label", "Alpha"}});
  db->savep(Json{{"id", "p3"}, {"label", "Gamma"}});
  std::vector<std::string> ids;
  for (const auto& p : db->provs()) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p2", "p1", "p3"}));
  auto secret = db->provs(true);
  EXPECT_EQ(secret[1].secret_key, "S");
  EXPECT_TRUE(secret[0].secret);
  EXPECT_EQ(db->provs()[1].secret_key, "");  // public reads never unprotect

  // Deleting touches only the provider row and releases its keys.
  db->put({entry("f.pdf", 9)});
  db->cloud(at("f.pdf"), "p1", "k");
  db->cd_add("p1", "f.pdf", "f.pdf", false, "k");
  std::string acc = raw_row(*db, "p1")["access_enc"];
  db->delp("p1");
  EXPECT_FALSE(db->prov("p1"));
  EXPECT_EQ(db->file(at("f.pdf"))->provider_id, "p1");
  EXPECT_TRUE(db->cd_get("p1", "f.pdf"));
  EXPECT_EQ(forgotten.size(), 2u);
  EXPECT_EQ(forgotten[0], acc);
  db->delp("p1");  // deleting again is harmless
  EXPECT_FALSE(db->prov("missing"));
}

TEST_F(Providers, ArchivedFigures) {
  db->put({entry("a.pdf", 100), entry("b.pdf", 20), entry("c.pdf", 3), entry("d.pdf", 4000)});
  db->cloud(at("a.pdf"), "p1", "ka");
  db->cloud(at("b.pdf"), "p1", "kb");
  db->cloud(at("c.pdf"), "p1", "", "", 0, true);  // archived without a key
  db->cloud(at("d.pdf"), "p2", "kd", "", 0, false);
  EXPECT_EQ(db->prov_archived("p1"), (std::pair<std::int64_t, std::int64_t>{3, 123}));
  EXPECT_EQ(db->prov_archived("p2"), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(db->prov_cloud_files("p1"), 2);
  EXPECT_EQ(db->prov_cloud_files("p2"), 0);
  EXPECT_EQ(db->archived_bytes(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"p1", 120}}));
}

using Stitches = DbTest;

TEST_F(Stitches, SaveWithDefaultsAndCutName) {
  Stitch s = db->stitch(Json{{"providers", Json::array({"p1", "p2"})}});
  EXPECT_EQ(s.id.size(), 16u);
  EXPECT_EQ(s.to_json().dump(), Json({{"id", s.id}, {"name", "云存储拼接"},
                                      {"providers", Json::array({"p1", "p2"})},
                                      {"strategy", "round_robin"}, {"created_at", clock}})
                                    .dump());
  std::string long_name;
  for (int i = 0; i < 80; ++i) long_name += "长";
  Stitch l = db->stitch(Json{{"id", "s2"}, {"name", long_name}, {"strategy", "fill"}});
  EXPECT_EQ(l.name, long_name.substr(0, 60 * 3));
  EXPECT_TRUE(l.providers.empty());
  EXPECT_EQ(l.strategy, "fill");
  EXPECT_THROW(db->stitch(Json{{"id", "s3"}, {"providers", "p1"}}), std::invalid_argument);
  EXPECT_FALSE(db->gets("s3"));
}

TEST_F(Stitches, ResaveKeepsCreatedAtAndPlace) {
  db->stitch(Json{{"id", "a"}, {"name", "A"}});
  db->stitch(Json{{"id", "b"}, {"name", "B"}});
  std::int64_t created = clock;
  clock += 100;
  Stitch a = db->stitch(Json{{"id", "a"}, {"name", "A2"}, {"providers", Json::array({"p9"})}});
  EXPECT_EQ(a.created_at, created);
  EXPECT_EQ(a.name, "A2");
  db->stitch(Json{{"id", "c"}});
  std::vector<std::string> ids;
  for (const auto& s : db->stitches()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

  db->x("UPDATE stitches SET providers = ? WHERE id = ?", {"{broken", "b"});
  EXPECT_TRUE(db->gets("b")->providers.empty());
  db->delstitch("b");
  EXPECT_FALSE(db->gets("b"));
  EXPECT_EQ(db->stitches().size(), 2u);
}

}  // namespace
}  // namespace mw::test
