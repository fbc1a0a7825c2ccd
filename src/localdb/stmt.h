// A thin, private wrapper over one prepared SQLite statement. Values are always
// bound, never spliced into statement text. Not thread-safe: DB holds its lock
// around every use.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "localdb/db.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mw::localdb {

// Throws DbError with the connection's own message and the code's name.
[[noreturn]] void fail(sqlite3* h, int rc);

class Stmt {
 public:
  Stmt(sqlite3* h, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binding positions count from 1, as in SQLite.
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  // Text that stays alive and unchanged until the statement is reset: SQLite reads it
  // in place instead of copying it (bulk writes bind several texts per row).
  Stmt& bind_kept(int i, std::string_view v);
  // A JSON value by its kind: null, integer, real, text; booleans as 0/1;
  // arrays and objects as compact JSON text.
  Stmt& bind_json(int i, const Json& v);

  // Binds every argument in order, starting at 1.
  template <typename... A>
  Stmt& args(const A&... a) {
    int i = 0;
    (bind(++i, a), ...);
    return *this;
  }

  // Advances to the next row; false when done. Throws DbError on failure.
  bool step();
  // Runs a statement that returns no rows to completion.
  void run();
  // Clears bindings and rewinds, so the statement can run again.
  void reset();

  int columns() const;
  std::string name(int col) const;
  std::int64_t i64(int col) const;
  std::string text(int col) const;
  bool is_null(int col) const;
  // The column as a JSON value: integer, real, text (blob as raw bytes), or null.
  Json json(int col) const;

 private:
  sqlite3* h_;
  sqlite3_stmt* s_ = nullptr;
};

// Runs statement text without arguments (pragmas, BEGIN/COMMIT, schema).
void exec(sqlite3* h, const char* sql);

}  // namespace mw::localdb
