// Migrating files out to the buckets and back: the agent validates the request and
// queues the job; the work itself is in unit ops.
#include "agent/agent.h"
#include "scan/roots.h"
#include "util/errors.h"

namespace mw {

ops::Host Agent::host() {
  // Roots are read as configured, without asking the disk: a share that is offline
  // right now still counts as one the user chose.
  auto roots = [this] {
    std::vector<std::string> out;
    for (const Root& r : roots_from_cfg(cfg(), sys_, [](const std::string&) { return true; }))
      out.push_back(r.path);
    return out;
  };
  return ops::Host{*db_, sys_, [this] { return api(); }, [this] { return cfg(); }, roots};
}

std::string Agent::archive(const Json& opts) {
  if (ops::option_paths(opts).empty()) throw AgentError("请选择要迁出的文件或目录");
  Json o = opts;
  return jobs_->add("archive", [this, o](Job& j) -> Json {
    ops::Host h = host();
    return ops::archive(h, j, o);
  });
}

std::string Agent::restore(const Json& opts) {
  Json o = opts.is_object() ? opts : Json::object();
  auto set = [&](const char* k) {
    auto it = o.find(k);
    return it != o.end() && !it->is_null() && !text_of(*it).empty();
  };
  bool all = o.contains("all") && truthy(o["all"]);
  if (!set("log_id") && !set("provider_id") && ops::option_paths(o).empty() && !all)
    throw AgentError("请选择迁出日志、云存储或具体文件");
  return jobs_->add("restore", [this, o](Job& j) -> Json {
    ops::Host h = host();
    return ops::restore(h, j, o);
  });
}

}  // namespace mw
