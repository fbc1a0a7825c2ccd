// The agent's own disk use: housekeeping's targets plus the index file.
#include "agent/agent.h"
#include "housekeeping/housekeeping.h"
#include "util/fspath.h"
#include "util/home.h"

namespace mw {

namespace {
housekeeping::Targets db_target() { return {{"db", utf8(path("index.db"))}}; }
}  // namespace

Json Agent::selfusage() { return housekeeping::usage(db_target()); }

Json Agent::selfclean(const std::vector<std::string>& types, std::int64_t days) {
  Json r = housekeeping::clean(types, days, db_target());
  r["usage_after"] = selfusage();
  return r;
}

}  // namespace mw
