// Substring search over the names and paths of indexed files.
//
// The answer is defined by a plain scan: file rows whose name or path is LIKE
// '%query%' (ASCII case-insensitive, wildcards taken literally), by name under
// NOCASE, then by rowid, cut to the limit. That scan reads the whole table,
// hundreds of milliseconds for a million rows, so the rows are narrowed first
// and the same LIKE test then decides on what is left:
//  - search_text holds a copy of (name, path) of every files row, each ending
//  in two
//    U+0001 characters, search_tri a trigram index over it. Triggers on files
//    list in search_dirty every row changed since its copy was refreshed, and
//    those rows are always candidates: a stale copy costs time, never a result.
//    The trigram match folds case more widely than LIKE, so it may add
//    candidates but never loses one.
//  - One or two characters make no trigram of their own, but every place they
//  occur in
//    starts one (the two end characters see to that at the end of a text): the
//    rows holding a trigram that begins with the folded query are the
//    candidates.
//  - When the matches are many, walking the name index in result order and
//  stopping at
//    the limit beats sorting every candidate.
#include "localdb/search.h"

#include <sqlite3.h>

#include <chrono>
#include <limits>

#include "localdb/db.h"
#include "localdb/file_read.h"
#include "localdb/stmt.h"
#include "localdb/values.h"
#include "sys/process.h"

namespace mw {

using localdb::Stmt;

namespace {

// From this many candidates on, the ordered walk is cheaper than sorting them.
constexpr std::int64_t kManyCandidates = 10000;
// Rows refreshed per transaction in the background; the lock is free between two.
constexpr std::int64_t kRefreshChunk = 2000;
// The background refresh waits until the index has seen no write for this long,
// so a running scan keeps the lock and the cores to itself.
constexpr std::int64_t kQuietMs = 1000;

constexpr const char* kSearchSchema = R"sql(
CREATE INDEX IF NOT EXISTS idx_files_name ON files(name COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS search_text (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS search_tri USING fts5(
  name, path, content='search_text', content_rowid='id', tokenize='trigram');
CREATE TABLE IF NOT EXISTS search_dirty (id INTEGER PRIMARY KEY);
CREATE TRIGGER IF NOT EXISTS files_search_insert AFTER INSERT ON files BEGIN
  INSERT INTO search_dirty (id) SELECT new.rowid
    WHERE NOT EXISTS (SELECT 1 FROM search_dirty WHERE id = new.rowid);
END;
CREATE TRIGGER IF NOT EXISTS files_search_delete AFTER DELETE ON files BEGIN
  INSERT INTO search_dirty (id) SELECT old.rowid
    WHERE NOT EXISTS (SELECT 1 FROM search_dirty WHERE id = old.rowid);
END;
CREATE TRIGGER IF NOT EXISTS files_search_update AFTER UPDATE ON files
WHEN old.rowid IS NOT new.rowid OR old.name IS NOT new.name OR old.path IS NOT new.path BEGIN
  INSERT INTO search_dirty (id) SELECT old.rowid
    WHERE NOT EXISTS (SELECT 1 FROM search_dirty WHERE id = old.rowid);
  INSERT INTO search_dirty (id) SELECT new.rowid
    WHERE NOT EXISTS (SELECT 1 FROM search_dirty WHERE id = new.rowid);
END;
)sql";

// Every candidate source yields a column `id`; the rows changed since their copy was
// refreshed join them, then the plain test and order decide.
std::string search_sql(const char* source) {
  return std::string("SELECT ") + localdb::kFileCols + " FROM (" + source +
         " UNION SELECT id FROM search_dirty) AS c CROSS JOIN files ON files.rowid = c.id "
         "WHERE is_dir = 0 AND (name LIKE ?1 ESCAPE '\\' OR path LIKE ?1 ESCAPE '\\') "
         "ORDER BY name COLLATE NOCASE, files.rowid LIMIT ?2";
}

constexpr const char* kByGrams = "SELECT rowid AS id FROM search_tri WHERE search_tri MATCH ?3";
// The rows with a trigram in [?3, ?4): those that begin with the folded short
// query.
constexpr const char* kByTerms =
    "SELECT doc AS id FROM temp.search_terms WHERE term >= ?3 AND term < ?4";
constexpr const char* kByCopy =
    "SELECT id FROM search_text WHERE name LIKE ?1 "
    "ESCAPE '\\' OR path LIKE ?1 ESCAPE '\\'";

std::size_t count_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The query as one FTS5 phrase: its trigrams in a row, i.e. the text as a substring.
std::string phrase(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

std::int64_t count_upto(sqlite3* h, const char* sql, const std::vector<std::string>& args,
                        std::int64_t cap) {
  Stmt s(h, sql);
  s.bind(1, cap);
  for (std::size_t i = 0; i < args.size(); ++i) s.bind(static_cast<int>(i + 2), args[i]);
  return s.step() ? s.i64(0) : 0;
}

// Rows changed since their copy was refreshed, up to `cap`: candidates of every
// query.
std::int64_t dirty_upto(sqlite3* h, std::int64_t cap) {
  return count_upto(h, "SELECT count(*) FROM (SELECT 1 FROM search_dirty LIMIT ?1)", {}, cap);
}

std::vector<FileRow> by_candidates(sqlite3* h, const char* source, const std::string& pat,
                                   std::int64_t limit, const std::vector<std::string>& args) {
  Stmt s(h, search_sql(source));
  s.bind(1, pat).bind(2, limit);
  for (std::size_t i = 0; i < args.size(); ++i) s.bind(static_cast<int>(i + 3), args[i]);
  return localdb::read_file_rows(s);
}

// The first `chars` characters of `q` as the trigram index folds them. The
// index's own tokenizer does the folding (its case rules are wider than ASCII),
// on a one-row table of this connection. Empty when it gave nothing.
std::string folded(sqlite3* h, const std::string& q, std::size_t chars) {
  localdb::exec(h,
                "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_fold USING fts5(t, "
                "tokenize='trigram');"
                "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_fold_terms USING "
                "fts5vocab(temp, search_fold, 'instance');"
                "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_terms USING "
                "fts5vocab(main, search_tri, 'instance');"
                "DELETE FROM temp.search_fold;");
  Stmt(h, "INSERT INTO temp.search_fold (t) VALUES (?1 || char(1, 1))").bind(1, q).run();
  Stmt s(h, "SELECT term FROM temp.search_fold_terms WHERE offset = 0 LIMIT 1");
  if (!s.step()) return "";
  std::string term = s.text(0);
  std::size_t n = 0, i = 0;
  for (; i < term.size(); ++i) {
    if ((static_cast<unsigned char>(term[i]) & 0xC0) != 0x80 && n++ == chars) break;
  }
  return term.substr(0, i);
}

// The smallest text above every text that starts with `prefix` (byte order, as
// the trigram index sorts its terms).
std::string past_prefix(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

// Walks the rows in result order, testing each, until `limit` hits (a negative
// limit: none), the end, or `cap` rows looked at (a negative cap: none). False
// when it stopped at the cap, and the hits are then not the answer.
bool walk(sqlite3* h, const std::string& pat, std::int64_t limit, std::int64_t cap,
          std::vector<std::int64_t>& hits) {
  Stmt s(h,
         "SELECT rowid, is_dir = 0 AND (name LIKE ?1 ESCAPE '\\' OR path LIKE ?1 ESCAPE '\\') "
         "FROM files INDEXED BY idx_files_name ORDER BY name COLLATE NOCASE, rowid");
  s.bind(1, pat);
  for (std::int64_t seen = 0;; ++seen) {
    if (limit >= 0 && static_cast<std::int64_t>(hits.size()) >= limit) return true;
    if (cap >= 0 && seen >= cap) return false;
    if (!s.step()) return true;
    if (s.i64(1)) hits.push_back(s.i64(0));
  }
}

std::vector<FileRow> fetch(sqlite3* h, const std::vector<std::int64_t>& ids) {
  std::vector<FileRow> out;
  out.reserve(ids.size());
  Stmt s(h, localdb::select_files("WHERE rowid = ?"));
  for (std::int64_t id : ids) {
    s.reset();
    s.bind(1, id);
    if (s.step()) out.push_back(localdb::read_file_row(s));
  }
  return out;
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace localdb {

void create_search_index(sqlite3* h) {
  Stmt had(h, "SELECT count(*) FROM sqlite_master WHERE name = 'search_text'");
  bool existed = had.step() && had.i64(0) > 0;
  // The copy of an earlier version, without the end characters that short
  // queries need, goes whole and is made again.
  if (!existed)
    exec(h,
         "DROP TABLE IF EXISTS search_grams; DROP TABLE IF EXISTS "
         "search_names;");
  exec(h, kSearchSchema);
  // A file from before the search index: every row waits for its copy. Searches
  // are exact meanwhile, only slower, and the first refresh builds the copy.
  if (!existed) exec(h, "INSERT OR IGNORE INTO search_dirty (id) SELECT rowid FROM files");
}

}  // namespace localdb

std::vector<FileRow> DB::search(const std::string& query, std::int64_t limit) {
  if (limit == 0) return {};
  std::string pat = "%";  // built by appends: GCC 12 warns falsely on "%" + x (-Wrestrict)
  pat.append(localdb::like_literal(query)).append("%");
  std::lock_guard<std::recursive_mutex> g(lk_);
  sqlite3* h = conn();
  std::vector<std::int64_t> hits;
  const std::size_t chars = count_chars(query);
  if (chars >= 3) {
    const std::string match = phrase(query);
    std::int64_t n =
        dirty_upto(h, kManyCandidates) + count_upto(h,
                                                    "SELECT count(*) FROM (SELECT 1 FROM "
                                                    "search_tri WHERE search_tri MATCH ?2 "
                                                    "LIMIT ?1)",
                                                    {match}, kManyCandidates);
    if (n < kManyCandidates) return by_candidates(h, kByGrams, pat, limit, {match});
    walk(h, pat, limit, -1, hits);
    return fetch(h, hits);
  }
  const std::string low = folded(h, query, chars);
  if (!low.empty()) {
    const std::vector<std::string> range = {low, past_prefix(low)};
    std::int64_t n = dirty_upto(h, kManyCandidates) +
                     count_upto(h,
                                "SELECT count(*) FROM (SELECT 1 FROM temp.search_terms WHERE "
                                "term >= ?2 AND term < ?3 LIMIT ?1)",
                                range, kManyCandidates);
    if (n < kManyCandidates) return by_candidates(h, kByTerms, pat, limit, range);
  }
  if (walk(h, pat, limit, opt_.short_walk_rows, hits)) return fetch(h, hits);
  return by_candidates(h, kByCopy, pat, limit, {});
}

bool DB::refresh_search(std::int64_t max_rows) {
  std::lock_guard<std::recursive_mutex> g(lk_);
  sqlite3* h = conn();
  std::int64_t upto = std::numeric_limits<std::int64_t>::max();
  {
    Stmt any(h, "SELECT id FROM search_dirty ORDER BY id LIMIT 1 OFFSET ?1");
    any.bind(1, std::max<std::int64_t>(max_rows, 1) - 1);
    if (max_rows > 0 && any.step()) upto = any.i64(0);
  }
  static const char* const kSteps[] = {
      // The copy still holds what the trigram index was given, which is what deleting
      // from an index over another table's content requires.
      "INSERT INTO search_tri (search_tri, rowid, name, path) SELECT 'delete', id, name, path "
      "FROM search_text WHERE id IN (SELECT id FROM search_dirty WHERE id <= ?1)",
      "DELETE FROM search_text WHERE id IN (SELECT id FROM search_dirty WHERE id <= ?1)",
      "INSERT INTO search_text (id, name, path) SELECT rowid, name || char(1, 1), "
      "path || char(1, 1) FROM files WHERE rowid IN (SELECT id FROM search_dirty WHERE id <= ?1)",
      "INSERT INTO search_tri (rowid, name, path) SELECT id, name, path FROM search_text "
      "WHERE id IN (SELECT id FROM search_dirty WHERE id <= ?1)",
      "DELETE FROM search_dirty WHERE id <= ?1",
  };

  localdb::exec(h, "BEGIN");
  try {
    for (const char* sql : kSteps) Stmt(h, sql).bind(1, upto).run();
    localdb::exec(h, "COMMIT");
  } catch (...) {
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  Stmt left(h, "SELECT 1 FROM search_dirty LIMIT 1");
  return !left.step();
}

void DB::mark_write() { last_write_ms_.store(steady_ms()); }

void DB::refresh_loop() {
  name_this_thread("mw-index");
  std::unique_lock<std::mutex> w(wake_mu_);
  while (!stopping_) {
    wake_cv_.wait_for(w, std::chrono::milliseconds(kQuietMs));
    if (stopping_) break;
    w.unlock();
    try {
      while (!stopping_.load() && steady_ms() - last_write_ms_.load() >= kQuietMs &&
             !refresh_search(kRefreshChunk)) {
      }
    } catch (const std::exception&) {
      // Busy or closed: the next round tries again, and searches stay exact
      // meanwhile.
    }
    w.lock();
  }
}

void DB::stop_refresh() {
  {
    std::lock_guard<std::mutex> w(wake_mu_);
    stopping_ = true;
  }
  wake_cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

}  // namespace mw
