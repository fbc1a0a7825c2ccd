// Operations on `stitches`: named groups of providers.
#include "localdb/db.h"
#include "localdb/stmt.h"
#include "localdb/values.h"
#include "util/crypto.h"
#include "util/text.h"

namespace mw {

using localdb::Stmt;

namespace {

constexpr std::size_t kNameMax = 60;

Stitch read_row(const Stmt& s) {
  Stitch r;
  r.id = s.text(0);
  r.name = s.text(1);
  try {
    Json list = parse_json(s.text(2));
    if (list.is_array())
      for (const auto& v : list) r.providers.push_back(text_of(v));
  } catch (const std::exception&) {
    // An unreadable member list reads as no members.
  }
  r.strategy = s.text(3);
  r.created_at = s.i64(4);
  return r;
}

}  // namespace

Stitch DB::stitch(const Json& m) {
  using localdb::set_member;
  const Json* idv = set_member(m, "id");
  std::string id = idv ? text_of(*idv) : random_hex(8);
  const Json* namev = set_member(m, "name");
  std::string name = u8cut(namev ? text_of(*namev) : std::string("云存储拼接"), kNameMax);
  Json providers = Json::array();
  if (const Json* v = set_member(m, "providers")) {
    if (!v->is_array()) throw std::invalid_argument("stitch providers must be a list");
    for (const auto& e : *v) providers.push_back(text_of(e));
  }
  const Json* sv = set_member(m, "strategy");
  std::string strategy = sv ? text_of(*sv) : std::string("round_robin");
  std::optional<Stitch> old = gets(id);
  std::int64_t created = old ? old->created_at : now();
  {
    std::lock_guard<std::recursive_mutex> g(lk_);
    Stmt s(conn(),
           "INSERT INTO stitches (id, name, providers, strategy, created_at) "
           "VALUES (?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
           "providers = excluded.providers, strategy = excluded.strategy");
    s.args(id, name, dump(providers), strategy, created).run();
  }
  // What was written, not a re-read: another thread may delete the row the moment the
  // lock is released.
  Stitch saved;
  saved.id = id;
  saved.name = name;
  for (const auto& v : providers) saved.providers.push_back(v.get<std::string>());
  saved.strategy = strategy;
  saved.created_at = created;
  return saved;
}

std::optional<Stitch> DB::gets(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt s(conn(), "SELECT id, name, providers, strategy, created_at FROM stitches WHERE id = ?");
  s.args(id);
  if (!s.step()) return std::nullopt;
  return read_row(s);
}

std::vector<Stitch> DB::stitches() {
  std::lock_guard<std::recursive_mutex> g(lk_);
  // rowid breaks ties in the same second: an upsert keeps it, so a re-saved stitch keeps
  // its place.
  Stmt s(conn(),
         "SELECT id, name, providers, strategy, created_at FROM stitches "
         "ORDER BY created_at, rowid");
  std::vector<Stitch> out;
  while (s.step()) out.push_back(read_row(s));
  return out;
}

void DB::delstitch(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(lk_);
  Stmt(conn(), "DELETE FROM stitches WHERE id = ?").args(id).run();
}

}  // namespace mw
