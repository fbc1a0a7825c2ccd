// The production wiring of a DB, kept apart so that tests which bring their own
// codec do not pull in the platform's secret store.
#include "localdb/db.h"
#include "util/home.h"
#include "util/secret.h"

namespace mw {

DBOptions default_db_options() {
  DBOptions o;
  Sys* sys = &sys_default();
  o.sys = sys;
  o.protect = [sys](const std::string& s) { return mw::protect(s, *sys); };
  o.unprotect = [sys](const std::string& s) { return mw::unprotect(s, *sys); };
  o.forget = [sys](const std::string& s) { mw::forget(s, *sys); };
  o.clock = [] { return mw::now(); };
  o.refresh_in_background = true;
  return o;
}

DB::DB(const std::filesystem::path& file) : DB(file, default_db_options()) {}

}  // namespace mw
