// Migration logs: writing, replacing, listing and reading back.
#include <gtest/gtest.h>

#include "db_fixture.h"

namespace mw::test {
namespace {

using Logs = DbTest;

// Reads the raw stored text, without getlog's parsing.
std::string stored_detail(DB& db, const std::string& id) {
  return db.one("SELECT detail FROM logs WHERE id = ?", {id})->at("detail");
}

// log returns the given id. A JSON detail is stored as compact text with non-ASCII characters kept
// as they are, and a plain string is stored unchanged. getlog parses the stored text back, giving
// an empty object when it is not JSON; an unknown id gives nothing.
TEST_F(Logs, DetailIsStoredAsJsonTextOrUnchangedText) {
  Json detail = {{"files", 2}, {"entries", Json::array({"迁出/a.pdf"})}, {"keep_cloud", false}};
  EXPECT_EQ(db->log("lg1", "pv1", "archive", 2, detail), "lg1");
  EXPECT_EQ(stored_detail(*db, "lg1"), R"({"files":2,"entries":["迁出/a.pdf"],"keep_cloud":false})");
  db->log("lg2", "", "save", 1, "not json at all");
  EXPECT_EQ(stored_detail(*db, "lg2"), "not json at all");

  auto row = db->getlog("lg1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->to_json().dump(),
            Json({{"id", "lg1"}, {"provider_id", "pv1"}, {"op", "archive"}, {"count", 2},
                  {"detail", detail}, {"created_at", clock}})
                .dump());
  auto bad = db->getlog("lg2");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->detail, Json::object());
  EXPECT_FALSE(db->getlog("nope"));
}

// The second write with the same id replaces every column, created_at included, and leaves a
// single row.
TEST_F(Logs, SameIdReplacesTheWholeRow) {
  db->log("lg1", "pv1", "archive", 3, Json{{"a", 1}});
  clock += 30;
  db->log("lg1", "pv2", "restore", 1, Json{{"b", 2}});
  auto rows = db->q("SELECT * FROM logs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump(), Json({{"id", "lg1"}, {"provider_id", "pv2"}, {"op", "restore"},
                                  {"count", 1}, {"detail", R"({"b":2})"}, {"created_at", clock}})
                                .dump());
}

// Rows come newest first, and within the same second the later-written row comes first. The
// provider filter and a limit of 2 narrow the list, and a limit of 0 returns nothing. Listed rows
// carry no detail key in to_json.
TEST_F(Logs, ListNewestFirstWithoutDetail) {
  db->log("lg-a", "pv1", "archive", 1, Json::object());
  clock += 1;
  db->log("lg-b", "pv2", "archive", 1, Json::object());
  clock += 1;
  db->log("lr-c", "pv1", "restore", 1, Json::object());
  db->log("lr-d", "pv1", "restore", 1, Json::object());  // same second, written later

  auto ids = [](const std::vector<LogRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(db->logs()), (std::vector<std::string>{"lr-d", "lr-c", "lg-b", "lg-a"}));
  EXPECT_EQ(ids(db->logs("pv1")), (std::vector<std::string>{"lr-d", "lr-c", "lg-a"}));
  EXPECT_EQ(ids(db->logs("", 2)), (std::vector<std::string>{"lr-d", "lr-c"}));
  EXPECT_TRUE(db->logs("", 0).empty());
  EXPECT_EQ(db->logs("", -1).size(), 4u);  // a negative limit sets no bound
  EXPECT_EQ(db->logs()[0].to_json().dump(),
            Json({{"id", "lr-d"}, {"provider_id", "pv1"}, {"op", "restore"}, {"count", 1},
                  {"created_at", clock}})
                .dump());
}

}  // namespace
}  // namespace mw::test
