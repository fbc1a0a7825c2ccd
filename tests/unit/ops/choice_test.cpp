// Provider choice for migrations and links, object keys and the small shared helpers.
#include <gtest/gtest.h>

#include <limits>

#include "ops/ops.h"
#include "ops_fixture.h"
#include "util/crypto.h"
#include "util/home.h"

namespace mw::test {
namespace {

// Fixture whose helpers build a fresh Host from host() on each call, so config or provider changes
// made earlier in a test reach the next pick.
class Choice : public OpsTest {
 protected:
  // Marks `bytes` as archived on the provider through one file row.
  void archived(const std::string& pid, const std::string& name, std::int64_t bytes) {
    std::string p = root() + "/" + name;
    db->put({Json{{"path", p}, {"size", bytes}}});
    // The final true marks the row archived; only archived rows with a key add to a provider's
    // filled bytes (compare the unarchived row further down).
    db->cloud(p, pid, "k/" + name, "", 0, true);
  }
  std::string pick(Json opts = Json::object()) {
    ops::Host h = host();
    return ops::pick(h, opts);
  }
  std::string pick_link(const std::string& pid = "") {
    ops::Host h = host();
    return ops::pick_link(h, pid);
  }
};

TEST_F(Choice, UsableNeedsEnabledKeysEndpointAndBucket) {
  prov("p1", "beta");
  prov("p2", "Alpha");
  prov("p3", "off", nullptr, "testbucket", {{"enabled", 0}});
  prov("p4", "nobucket", nullptr, "");
  prov("p5", "nokey", nullptr, "testbucket", {{"secret_key", ""}});
  db->savep(Json{{"id", "p5"}, {"label", "nokey"}});  // never had a secret key
  ops::Host h = host();
  // Ordered case-insensitively by label, "Alpha" before "beta"; p3 is disabled, p4 has no bucket
  // and p5 no secret key, so all three drop out.
  EXPECT_EQ(ops::usable(h), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_TRUE(ops::_ok(h, "p1"));
  // Unknown and empty ids are rejected with false rather than an error.
  for (const char* id : {"p3", "p4", "p5", "gone", ""}) EXPECT_FALSE(ops::_ok(h, id)) << id;
}

TEST_F(Choice, PickLeastFilledWithinStitchOrAll) {
  // With no usable provider, pick throws this message instead of returning an empty id.
  EXPECT_EQ(failure([&] { pick(); }), "尚未配置可用的对象存储，请先在「云端」添加并填写密钥");
  prov("pa", "alpha");
  EXPECT_EQ(pick(), "pa");  // a single candidate needs no sums
  prov("pb", "Beta");
  prov("pc", "gamma");
  prov("px", "disabled", nullptr, "testbucket", {{"enabled", 0}});
  // No archived bytes anywhere: the first by label (case-insensitive) wins.
  EXPECT_EQ(pick(), "pa");
  archived("pa", "a1", 100);
  archived("pb", "b1", 50);
  // Sums are now pa 100, pb 50, pc 0, so pc is the least filled.
  EXPECT_EQ(pick(), "pc");
  archived("pc", "c1", 50);
  // pb and pc both hold 50; "Beta" sorts before "gamma", so pb comes first among the candidates.
  EXPECT_EQ(pick(), "pb");  // equal sums: the earlier candidate
  // Rows that are not archived (or lack a key) do not count.
  db->put({Json{{"path", root() + "/both"}, {"size", 1000}}});
  db->cloud(root() + "/both", "pb", "k/both", "", 0, false);
  // The 1000-byte row on pb is not archived, so pb still sums to 50.
  EXPECT_EQ(pick(), "pb");

  // An explicit provider wins when usable and is passed over silently when not.
  EXPECT_EQ(pick({{"provider_id", "pa"}}), "pa");
  // px is disabled, so the choice falls back to the least-filled pb.
  EXPECT_EQ(pick({{"provider_id", "px"}}), "pb");
  EXPECT_EQ(pick({{"provider_id", "nope"}}), "pb");

  // A stitch narrows the candidates to its usable members, in its own order.
  db->stitch(Json{{"id", "s1"}, {"providers", {"pc", "px", "pa"}}});
  EXPECT_EQ(pick({{"stitch_id", "s1"}}), "pc");  // pc 50 < pa 100
  db->stitch(Json{{"id", "s2"}, {"providers", {"px", "gone"}}});
  EXPECT_EQ(pick({{"stitch_id", "s2"}}), "pb");  // no usable member: everyone
  // An unknown stitch id acts as if no stitch were given.
  EXPECT_EQ(pick({{"stitch_id", "missing"}}), "pb");
  // A usable explicit provider outranks the stitch, even one outside its members.
  EXPECT_EQ(pick({{"stitch_id", "s1"}, {"provider_id", "pb"}}), "pb");
}

TEST_F(Choice, PickLinkPrefersNoExpiryThenLaterExpiryThenFreeQuota) {
  EXPECT_EQ(failure([&] { pick_link(); }), "尚未配置可用的对象存储，请先在「云端」添加并填写密钥");
  std::int64_t t = now();
  const std::int64_t gib = 1073741824;
  // a expires in 30 days with 1 GiB free; b has no expiry and is preferred over any expiry.
  prov("a", "A", nullptr, "testbucket", {{"expires_at", t + 30 * 86400}, {"quota_bytes", 2 * gib}, {"used_bytes", gib}});
  prov("b", "B");
  EXPECT_EQ(pick_link(), "b");

  struct Case {
    const char* what;
    Json a, b;
    const char* want;
  } cases[] = {
      {"later expiry wins", {{"expires_at", t + 10}}, {{"expires_at", t + 20}}, "b"},
      {"same expiry: more free quota", {{"expires_at", t + 20}, {"quota_bytes", 100}, {"used_bytes", 10}},
       {{"expires_at", t + 20}, {"quota_bytes", 100}, {"used_bytes", 50}}, "a"},
      {"overused quota counts as 0 free", {{"expires_at", 0}, {"quota_bytes", 10}, {"used_bytes", 50}},
       {{"expires_at", 0}, {"quota_bytes", 0}, {"used_bytes", 0}}, "a"},
      {"expired ones drop out", {{"expires_at", t - 1}}, {{"expires_at", t + 5}, {"quota_bytes", 0}}, "b"},
      {"a negative used figure counts as nothing used",
       {{"expires_at", 0}, {"quota_bytes", 100}, {"used_bytes", std::numeric_limits<std::int64_t>::min()}},
       {{"expires_at", 0}, {"quota_bytes", 50}, {"used_bytes", 0}}, "a"},
  };
  // prov reuses the ids "a" and "b", so each case overwrites the previous settings of both
  // providers.
  for (const Case& c : cases) {
    prov("a", "A", nullptr, "testbucket", c.a);
    prov("b", "B", nullptr, "testbucket", c.b);
    // In the overused case both have 0 free and no expiry, so a wins on order; in the negative
    // case a has 100 free against b's 50.
    EXPECT_EQ(pick_link(), c.want) << c.what;
  }

  prov("a", "A", nullptr, "testbucket", {{"expires_at", t - 100}});
  prov("b", "B", nullptr, "testbucket", {{"expires_at", t}});
  // b expires exactly now and still counts as expired, so no candidate is left.
  EXPECT_EQ(failure([&] { pick_link(); }), "所有云存储都已到期，请先续费或添加新的云存储");
  // A named or configured provider is taken as it is, expired or not.
  EXPECT_EQ(pick_link("b"), "b");
  config["quick_link_provider"] = "a";
  // The configured quick-link provider is returned though it expired.
  EXPECT_EQ(pick_link(), "a");
  config["quick_link_provider"] = "unknown";
  // A configured id that matches no provider is ignored, and the normal choice finds everything
  // expired.
  EXPECT_EQ(failure([&] { pick_link(); }), "所有云存储都已到期，请先续费或添加新的云存储");
}

TEST_F(Choice, S3ClientNeedsARecordWithKeysEndpointAndBucket) {
  ops::Host h = host();
  // Checks run in order: record exists, both keys, endpoint and bucket, then endpoint scheme.
  EXPECT_EQ(failure([&] { ops::_s3(h, "none"); }), "云存储配置不存在");
  db->savep(Json{{"id", "p"}, {"label", "仓库"}, {"endpoint", "http://x"}, {"bucket", "b"}, {"access_key", "A"}});
  EXPECT_EQ(failure([&] { ops::_s3(h, "p"); }), "「仓库」缺少 AccessKey / SecretKey");
  // Later savep calls pass only changed fields, yet the message still names 仓库, so earlier fields
  // of the record are kept.
  db->savep(Json{{"id", "p"}, {"secret_key", "S"}, {"endpoint", ""}});
  EXPECT_EQ(failure([&] { ops::_s3(h, "p"); }), "「仓库」缺少 Endpoint 或 Bucket");
  db->savep(Json{{"id", "p"}, {"endpoint", "ftp://x"}});
  EXPECT_EQ(failure([&] { ops::_s3(h, "p"); }), "Endpoint 格式无效");
  db->savep(Json{{"id", "p"}, {"endpoint", "http://127.0.0.1:9/"}});
  EXPECT_EQ(ops::_s3(h, "p").bucket(), "b");
}

TEST(Keys, LayoutNameAndMonth) {
  Sys& sys = sys_default();
  std::string h = hex(sha1("/data/报告 v2.pdf")).substr(0, 20);
  std::int64_t jan = 1704110400, feb = 1706788800;  // 2024-01-01 and 2024-02-01 around noon UTC
  std::string a = ops::key("/data/报告 v2.pdf", "", sys, jan);
  // The ./x/.. segments do not change the hash h, so the path is normalised before hashing; only
  // the month differs.
  std::string b = ops::key("/data/./x/../报告 v2.pdf", "", sys, feb);
  EXPECT_EQ(a, "_marrowick/objects/" + local_time(jan, "%Y%m") + "/" + h + "-报告 v2.pdf");
  EXPECT_EQ(b, "_marrowick/objects/" + local_time(feb, "%Y%m") + "/" + h + "-报告 v2.pdf");
  EXPECT_NE(a, b);
  // 26 is the length of "_marrowick/objects/" (19) plus the six-digit month and its slash.
  EXPECT_EQ(a.substr(26), b.substr(26));

  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"/d/re:po?rt*.txt", "report.txt"}, {"/d/...", "file"}, {"/d/ .x. ", "x"},
               {"/d/a<b>|c\".md", "abc.md"}};
  for (const Case& c : cases) {
    // The prefix loses its leading and trailing slashes; characters like : ? * < > | " are dropped
    // from the name, dots and spaces trimmed, and a name left empty becomes "file".
    std::string k = ops::key(c.path, "/_marrowick/links/", sys);
    EXPECT_EQ(k, "_marrowick/links/" + hex(sha1(c.path)).substr(0, 20) + "-" + c.name) << c.path;
  }
  std::string longname(150, 'n');
  // 2 for "p/", 21 for the 20-char hash and dash, and the 150-char name cut to 100: 123 in all.
  EXPECT_EQ(ops::key("/d/" + longname, "p", sys).size(), std::string("p/").size() + 21 + 100);
}

TEST(Helpers, LikeMimeErrAndPaths) {
  // Backslash, % and _ are each escaped with a backslash for use in a LIKE pattern.
  EXPECT_EQ(ops::_like("50%_a\\b"), "50\\%\\_a\\\\b");
  EXPECT_EQ(ops::_like("plain"), "plain");
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/a/b.PDF", "application/pdf"}, {"x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
               {"/a/song.mp3", "audio/mpeg"}, {"/a/pic.JPEG", "image/jpeg"}, {"notes.txt", "text/plain"},
               {"/a/README", "application/octet-stream"}, {"/a/x.unknownext", "application/octet-stream"},
               {"/a/.bashrc", "application/octet-stream"}, {"/a/dir.d/file", "application/octet-stream"}};
  // Extensions match case-insensitively; no extension, a dotfile, or a dot only in a folder name
  // gives application/octet-stream.
  for (const Case& c : cases) EXPECT_EQ(ops::_mime(c.path), c.type) << c.path;

  EXPECT_EQ(ops::_err(S3Error(403, std::string(400, 'x'))).size(), 300u);
  // Messages are cut to 300; the multibyte character past that point is dropped entirely.
  EXPECT_EQ(ops::_err(std::runtime_error(std::string(310, 'y') + "中")), std::string(300, 'y'));

  // Empty, blank and null entries are skipped; the rest keep their order.
  EXPECT_EQ(ops::option_paths(Json{{"paths", {"/a", "", "  ", nullptr, "/b"}}}),
            (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(ops::option_paths(Json{{"paths", Json::array()}}).empty());
  // A missing paths key yields an empty list rather than an error.
  EXPECT_TRUE(ops::option_paths(Json::object()).empty());
}

}  // namespace
}  // namespace mw::test
