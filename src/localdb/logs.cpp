// Operations on `logs`: one row per migration, migration back or saved edit.
#include "localdb/db.h"
#include "localdb/stmt.h"

namespace mw {

using localdb::Stmt;

// Stores `detail` as text: a JSON string goes in as its bare content, any other value as dumped
// JSON. INSERT OR REPLACE means that logging an id that already exists replaces that row, with a
// new `created_at`.
std::string DB::log(const std::string& id, const std::string& provider_id, const std::string& op,
                    std::int64_t count, const Json& detail) {
  // `getlog` parses this text back as JSON. So a bare string that is not itself valid JSON, such
  // as done, reads back as an empty object.
  std::string text = detail.is_string() ? detail.get<std::string>() : dump(detail);
  std::int64_t t = now();
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(),
         "INSERT OR REPLACE INTO logs (id, provider_id, op, count, detail, created_at) "
         "VALUES (?, ?, ?, ?, ?, ?)");
  s.args(id, provider_id, op, count, text, t).run();
  return id;
}

// Listing rows carry no `detail`. An empty `provider_id` lists every provider, and the placeholder
// count differs between the two cases, so the bind below must follow the same test.
std::vector<LogRow> DB::logs(const std::string& provider_id, std::int64_t limit) {
  // Rows written in the same second keep the order of writing (newest first).
  std::string sql = "SELECT id, provider_id, op, count, created_at FROM logs";
  if (!provider_id.empty()) sql += " WHERE provider_id = ?";
  sql += " ORDER BY created_at DESC, rowid DESC LIMIT ?";
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(), sql);
  if (provider_id.empty()) s.args(limit);
  else s.args(provider_id, limit);
  std::vector<LogRow> out;
  while (s.step()) {
    LogRow r;
    r.id = s.text(0);
    r.provider_id = s.text(1);
    r.op = s.text(2);
    r.count = s.i64(3);
    r.created_at = s.i64(4);
    out.push_back(std::move(r));
  }
  return out;
}

// Returns nullopt when no row has this id.
std::optional<LogRow> DB::getlog(const std::string& id) {
  LogRow r;
  std::string detail;
  {
    std::lock_guard<std::recursive_mutex> g(lk_);
    Stmt s(conn(),
           "SELECT id, provider_id, op, count, detail, created_at FROM logs WHERE id = ?");
    s.args(id);
    if (!s.step()) return std::nullopt;
    r.id = s.text(0);
    r.provider_id = s.text(1);
    r.op = s.text(2);
    r.count = s.i64(3);
    detail = s.text(4);
    r.created_at = s.i64(5);
  }
  // Parsing happens after the lock is released. The result always has a `detail` set, and
  // unreadable text becomes an empty object.
  try {
    r.detail = parse_json(detail);
  } catch (const std::exception&) {
    r.detail = Json::object();
  }
  return r;
}

}  // namespace mw
