/*
 * Checks the JSON helpers and the data directory rules. save_json writes indented text through a
 * temporary in the same folder and leaves the file owner-only; load_json hands back the default
 * for anything that is not a readable object. The parser refuses nesting deeper than 256 levels.
 * home() resolves the data directory from MW_HOME, then XDG_CONFIG_HOME, then HOME, and creates
 * it.
 */
#include "util/json.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "util/home.h"

using namespace mw;
namespace fs = std::filesystem;

TEST(JsonFiles, SaveWritesPrettyUnescapedPrivateAndAtomic) {
  test::TempDir d;
  Json o = Json::object();
  o["z"] = "中文";
  o["a"] = Json{1, 2};
  save_json(d / "c.json", o);
  // Keys keep their insertion order ("z" before "a"), non-ASCII text is written unescaped,
  // indentation is two spaces, and no newline follows the closing brace.
  EXPECT_EQ(test::read_file(d / "c.json"), "{\n  \"z\": \"中文\",\n  \"a\": [\n    1,\n    2\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(stat((d / "c.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(fs::exists(d / "c.json.tmp"));
  EXPECT_EQ(load_json(d / "c.json"), o);

  // A failed write leaves the target as it was.
  fs::create_directories(d / "c.json.tmp");  // the temporary name is taken by a folder
  EXPECT_THROW(save_json(d / "c.json", Json{{"x", 1}}), std::runtime_error);
  EXPECT_EQ(load_json(d / "c.json"), o);
}

TEST(JsonFiles, LoadFallsBackToTheDefault) {
  test::TempDir d;
  Json def = Json{{"d", 1}};
  EXPECT_EQ(load_json(d / "missing.json", def), def);
  // Valid JSON that is not an object, such as an array or a string, falls back to the default just
  // like broken, empty or non-UTF-8 text.
  for (const char* text : {"[1,2]", "{broken", "", "\"text\"", "\xff\xfe{}"}) {
    test::write_file(d / "f.json", text);
    EXPECT_EQ(load_json(d / "f.json", def), def) << text;
  }
}

TEST(JsonText, OneLineFormAndTextForm) {
  Json o = Json::object();
  o["ok"] = true;
  o["s"] = "a, b: 中";
  o["n"] = Json{1, 2};
  // dump_line keeps everything on one line with ", " and ": " separators, while text_of gives
  // strings without quotes, null as empty text and objects in compact form.
  EXPECT_EQ(dump_line(o), R"({"ok": true, "s": "a, b: 中", "n": [1, 2]})");
  EXPECT_EQ(text_of(Json("x")), "x");
  EXPECT_EQ(text_of(Json(12)), "12");
  EXPECT_EQ(text_of(Json(-3)), "-3");
  EXPECT_EQ(text_of(Json(1.5)), "1.5");
  EXPECT_EQ(text_of(Json(nullptr)), "");
  EXPECT_EQ(text_of(Json(false)), "false");
  EXPECT_EQ(text_of(Json{{"a", 1}}), R"({"a":1})");
  // Only false, null, zero, the empty string and empty containers count as false; the string
  // "false" is a non-empty string and so is true.
  for (auto [v, t] : std::vector<std::pair<Json, bool>>{{Json(false), false}, {Json(nullptr), false},
                                                        {Json(0), false}, {Json(""), false},
                                                        {Json::array(), false}, {Json::object(), false},
                                                        {Json("false"), true}, {Json(2), true},
                                                        {Json{1}, true}})
    EXPECT_EQ(truthy(v), t) << v.dump();
}

// Closed, well-formed documents, so that only the depth guard can refuse them.
TEST(JsonText, DepthGuardRefusesDocumentsNestedTooDeeply) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) s += "{\"a\": ";
    return s + "1" + std::string(depth, '}');
  };
  // The unary plus turns each captureless lambda into a plain function pointer, so both share one
  // type and fit in one list.
  for (auto nest : {+arrays, +objects}) {
    // 256 levels pass and 257 fail, so the limit is exactly 256 nested containers.
    EXPECT_NO_THROW(parse_json(nest(256)));
    for (int depth : {257, 5000}) {
      try {
        parse_json(nest(depth));
        ADD_FAILURE() << "depth " << depth << " accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "JSON nested too deeply");
      }
    }
  }
  // The guard counts the deepest point, not the number of containers.
  std::string wide = "[";
  // 1000 arrays, each 100 deep, inside one more: the deepest point is 101, far under the limit,
  // although the document holds 100001 arrays.
  for (int i = 0; i < 1000; i++) wide += (i ? "," : "") + arrays(100);
  EXPECT_EQ(parse_json(wide + "]").size(), 1000u);

  test::TempDir d;
  test::write_file(d / "deep.json", "{\"x\": " + arrays(300) + "}");
  // At 301 levels the parse fails, and load_json answers with the default instead of throwing.
  EXPECT_EQ(load_json(d / "deep.json", Json{{"d", 1}}), (Json{{"d", 1}}));
}

TEST(DataDirectory, Rules) {
  test::TempDir d;
  {
    test::ScopedEnv h("MW_HOME", (d / "explicit").c_str());
    EXPECT_EQ(home(), d / "explicit");
    EXPECT_TRUE(fs::is_directory(d / "explicit"));
    fs::remove_all(d / "explicit");
    // path() recreates the data directory removed just before, not only home().
    EXPECT_EQ(path("config.json"), d / "explicit" / "config.json");
    EXPECT_TRUE(fs::is_directory(d / "explicit")) << "a deleted data directory comes back";
    ensure();
    for (const char* f : {"cache", "logs", "tmp"}) EXPECT_TRUE(fs::is_directory(d / "explicit" / f));
  }
  {
    fs::path cwd = fs::current_path();
    // A relative MW_HOME resolves against the working directory at the time of the call; the old
    // directory is restored at 716 so later tests are unaffected.
    fs::current_path(d.path());
    test::ScopedEnv h("MW_HOME", "rel/dir");
    EXPECT_EQ(home(), d / "rel" / "dir");
    fs::current_path(cwd);
  }
  {
    // An empty MW_HOME counts as unset, and an empty XDG_CONFIG_HOME gives way to HOME/.config.
    test::ScopedEnv h("MW_HOME", "");
    test::ScopedEnv x("XDG_CONFIG_HOME", "");
    test::ScopedEnv hm("HOME", d.str().c_str());
    EXPECT_EQ(home(), d / ".config" / "marrowick");
    // Declared after x, this value takes over until the scope ends, when ScopedEnv restores each
    // variable.
    test::ScopedEnv x2("XDG_CONFIG_HOME", (d / "xdg").c_str());
    EXPECT_EQ(home(), d / "xdg" / "marrowick");
  }
}
