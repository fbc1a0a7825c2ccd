/*
 * Wraps SQLite for this index: `Stmt` owns one prepared statement from construction to
 * destruction, and any failing call throws `DbError` with SQLite's message. Callers bind
 * parameters, then either `step` through rows, reading columns by index, or `run` it to
 * completion. `reset` lets the same statement be reused with new bindings, as in a per-id lookup
 * loop. `exec` runs plain SQL text without a `Stmt`.
 */
#include "localdb/stmt.h"

#include <sqlite3.h>

#include "util/json.h"

namespace mw::localdb {

// Prefers the connection's current error message, and falls back to the generic text for the code
// when there is no handle.
void fail(sqlite3* h, int rc) {
  std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
  throw DbError(msg);
}

Stmt::Stmt(sqlite3* h, std::string_view sql) : h_(h) {
  // The length is passed explicitly, so `sql` need not end in a NUL.
  int rc = sqlite3_prepare_v2(h, sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
  if (rc != SQLITE_OK) {
    // On failure the half-made statement is finalized here, because the destructor never runs when
    // the constructor throws.
    sqlite3_finalize(s_);
    s_ = nullptr;
    fail(h, rc);
  }
}

Stmt::~Stmt() { sqlite3_finalize(s_); }

Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so `v` may go away right after the call.
  int rc = sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(h_, rc);
  return *this;
}

Stmt& Stmt::bind_kept(int i, std::string_view v) {
  // SQLITE_STATIC does not copy. The caller must keep the bytes of `v` alive until the statement
  // is reset, rebound or destroyed.
  int rc = sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(h_, rc);
  return *this;
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK) fail(h_, rc);
  return *this;
}

Stmt& Stmt::bind_json(int i, const Json& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      rc = sqlite3_bind_null(s_, i);
      break;
    case Json::value_t::boolean:
      // A bool goes to the integer overload, so it binds as 0 or 1.
      return bind(i, v.get<bool>());
    case Json::value_t::number_integer:
      return bind(i, v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return bind(i, static_cast<std::int64_t>(v.get<std::uint64_t>()));
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(s_, i, v.get<double>());
      break;
    case Json::value_t::string:
      return bind(i, v.get_ref<const std::string&>());
    default:
      // Arrays and objects are stored as their dumped JSON text.
      return bind(i, dump(v));
  }
  if (rc != SQLITE_OK) fail(h_, rc);
  return *this;
}

// Returns true for a row and false at the end. Every other result code, such as busy, throws.
bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(h_, rc);
}

// Steps until done and discards any rows, for statements that write.
void Stmt::run() {
  while (step()) {
  }
}

// Clears the bindings too, so a parameter not bound again reads as NULL.
void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

int Stmt::columns() const { return sqlite3_column_count(s_); }

std::string Stmt::name(int col) const { return sqlite3_column_name(s_, col); }

std::int64_t Stmt::i64(int col) const { return sqlite3_column_int64(s_, col); }

// A NULL column gives an empty string. The length comes from the column size, so embedded NUL
// bytes are kept.
std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

// Maps each storage class to JSON. Blobs come back as strings of their raw bytes, and NULL comes
// back as JSON null.
Json Stmt::json(int col) const {
  switch (sqlite3_column_type(s_, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(s_, col);
    case SQLITE_FLOAT:
      return sqlite3_column_double(s_, col);
    case SQLITE_TEXT:
      return text(col);
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(s_, col);
      int n = sqlite3_column_bytes(s_, col);
      return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))
               : std::string();
    }
    default:
      return nullptr;
  }
}

// Can run several statements separated by semicolons. The error text is copied before SQLite's
// buffer is freed, then thrown.
void exec(sqlite3* h, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(h, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(msg);
  }
}

}  // namespace mw::localdb
