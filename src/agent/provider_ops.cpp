// Providers and stitches as the agent offers them: the index does the storing, the
// agent adds the connection test and mirrors every change to the service.
#include <chrono>

#include "agent/agent.h"
#include "s3/s3.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"
#include "volc/volc.h"

namespace mw {

namespace {

// Only what locates a bucket and signs for it: other members of a form (a `timeout`
// typed by hand, the plan data) have no say over the test request.
Json s3_conf(const Json& m) {
  Json conf = Json::object();
  for (const char* name : {"endpoint", "region", "bucket", "style", "access_key", "secret_key"}) {
    auto it = m.find(name);
    if (it != m.end()) conf[name] = *it;
  }
  return conf;
}

// A HEAD on the bucket with the form's settings and keys; S3Error when it fails.
void head_bucket(const Json& m) { S3(s3_conf(m)).test(); }

bool set(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && truthy(*it);
}

// Runs one mirroring call when the agent holds a token. The local change is already
// committed, so a failure is only logged.
void mirror(const std::shared_ptr<remote::Api>& client, const char* what,
            const std::function<void(remote::Api&)>& call) {
  if (client->token.empty()) return;
  try {
    call(*client);
  } catch (const std::exception& e) {
    logf("%s: %s", what, std::string(e.what()));
  }
}

}  // namespace

Provider Agent::savep(Json m, bool test) {
  if (!m.is_object()) throw std::invalid_argument("provider map must be an object");
  if (!set(m, "id")) m["id"] = "pv" + random_hex(6);
  if (test) {
    Json copy = m;
    if (!set(copy, "access_key")) {
      std::optional<Provider> stored = db_->prov(text_of(m["id"]), true);
      Provider old = stored.value_or(Provider{});
      copy["access_key"] = old.access_key;
      if (!set(copy, "secret_key")) copy["secret_key"] = old.secret_key;
    }
    head_bucket(copy);
  }
  Provider saved = db_->savep(m);
  mirror(api(), "provider sync", [&](remote::Api& c) { c.put_provider(saved.to_json()); });
  return saved;
}

std::int64_t Agent::testp(Json m) {
  if (!m.is_object()) throw std::invalid_argument("provider map must be an object");
  if (set(m, "id")) {
    if (std::optional<Provider> stored = db_->prov(text_of(m["id"]), true)) {
      Json full = stored->secret_json();
      for (auto& [k, v] : full.items())
        if (!m.contains(k)) m[k] = v;
    }
  }
  for (const char* name : {"endpoint", "bucket", "style"})
    if (!set(m, name)) throw AgentError(std::string("缺少 ") + name);
  auto t0 = std::chrono::steady_clock::now();
  head_bucket(m);
  auto spent = std::chrono::steady_clock::now() - t0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();
}

void Agent::delp(const std::string& id, bool force) {
  std::int64_t n = db_->prov_cloud_files(id);
  if (n > 0 && !force)
    throw AgentError(fmt("该云存储仍有 %lld 个云端文件，请先迁回或确认强制删除", static_cast<long long>(n)));
  db_->delp(id);
  db_->cd_del_provider(id);
  mirror(api(), "provider delete", [&](remote::Api& c) { c.del_provider(id); });
}

Stitch Agent::savestitch(const Json& m) {
  Stitch saved = db_->stitch(m);
  mirror(api(), "stitch sync", [&](remote::Api& c) { c.put_stitch(saved.to_json()); });
  return saved;
}

void Agent::delstitch(const std::string& id) {
  db_->delstitch(id);
  mirror(api(), "stitch delete", [&](remote::Api& c) { c.del_stitch(id); });
}

Json Agent::balance(const std::string& id) {
  std::optional<Provider> p = db_->prov(id, true);
  if (!p) throw AgentError("云存储不存在");
  if (p->code != "volcengine") throw AgentError("余额查询目前只支持火山引擎（Beta）");
  return volc::query_balance(p->access_key, p->secret_key);
}

}  // namespace mw
