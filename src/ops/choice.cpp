// Which bucket a file goes to: usable providers, the migration choice (least filled)
// and the link choice (longest-lived, then most free space).
#include <limits>
#include <map>

#include "ops/ops.h"
#include "util/errors.h"
#include "util/home.h"
#include "util/text.h"

namespace mw::ops {

namespace {

const char* const kNoProvider = "尚未配置可用的对象存储，请先在「云端」添加并填写密钥";

// A provider counts as usable only when it is enabled, has a key, and has a non-blank endpoint and
// bucket.
bool usable_record(const Provider& p) {
  return p.enabled && p.has_key() && !trim(p.endpoint).empty() && !trim(p.bucket).empty();
}

std::string member_text(const Json& m, const char* key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  return it == m.end() ? "" : text_of(*it);
}

}  // namespace

S3 _s3(Host& h, const std::string& provider_id) {
  std::optional<Provider> p = h.db.prov(provider_id, true);
  if (!p) throw AgentError("云存储配置不存在");
  if (p->access_key.empty() || p->secret_key.empty())
    throw AgentError("「" + p->label + "」缺少 AccessKey / SecretKey");
  if (trim(p->endpoint).empty() || trim(p->bucket).empty())
    throw AgentError("「" + p->label + "」缺少 Endpoint 或 Bucket");
  return S3(p->secret_json());
}

// An empty id is never usable. A DbError propagates, while any other failure to read the record
// counts as not usable.
bool _ok(Host& h, const std::string& provider_id) {
  if (provider_id.empty()) return false;
  try {
    std::optional<Provider> p = h.db.prov(provider_id);
    return p && usable_record(*p);
  } catch (const DbError&) {
    throw;  // a broken index is not "unusable": let the caller see it
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> usable(Host& h) {
  std::vector<std::string> out;
  for (const Provider& p : h.db.provs())
    if (usable_record(p)) out.push_back(p.id);
  return out;
}

// A named provider wins if it is usable. Otherwise the candidates are the usable members of the
// named stitch, or failing that every usable provider, and a sole candidate is returned directly.
std::string pick(Host& h, const Json& opts, std::int64_t) {
  std::string pid = member_text(opts, "provider_id");
  if (!pid.empty() && _ok(h, pid)) return pid;

  std::vector<std::string> cands;
  std::string sid = member_text(opts, "stitch_id");
  if (!sid.empty()) {
    if (std::optional<Stitch> st = h.db.gets(sid))
      for (const std::string& m : st->providers)
        if (_ok(h, m)) cands.push_back(m);
  }
  if (cands.empty()) cands = usable(h);
  if (cands.empty()) throw AgentError(kNoProvider);
  if (cands.size() == 1) return cands.front();

  std::map<std::string, std::int64_t> sums;
  for (const auto& [id, bytes] : h.db.archived_bytes()) sums[id] = bytes;
  std::string best;
  std::int64_t least = std::numeric_limits<std::int64_t>::max();
  // The candidate with the fewest archived bytes wins, and a provider with no recorded sum counts
  // as 0. Because the test is strict, the earliest candidate keeps a tie. For example, A at 5 GB
  // and B with no recorded sum gives B.
  for (const std::string& c : cands) {
    auto it = sums.find(c);
    std::int64_t n = it == sums.end() ? 0 : it->second;
    if (best.empty() || n < least) {
      best = c;
      least = n;
    }
  }
  return best;
}

std::string pick_link(Host& h, const std::string& provider_id) {
  std::string pid = provider_id;
  // When no provider is given, the configured quick_link_provider is tried, if a config source
  // exists.
  if (pid.empty() && h.config) pid = member_text(h.config(), "quick_link_provider");
  if (!pid.empty() && _ok(h, pid)) return pid;

  std::vector<Provider> cands;
  for (const Provider& p : h.db.provs())
    if (usable_record(p)) cands.push_back(p);
  if (cands.empty()) throw AgentError(kNoProvider);

  std::int64_t t = now();
  std::vector<Provider> live;
  for (const Provider& p : cands)
    if (!(p.expires_at > 0 && p.expires_at <= t)) live.push_back(p);
  if (live.empty()) throw AgentError("所有云存储都已到期，请先续费或添加新的云存储");

  // (remain, free): no expiry counts as forever; ties keep label order.
  auto score = [](const Provider& p) {
    // Pairs compare remaining lifetime first and free space only on a tie, so a provider with no
    // expiry beats any provider that has one. With quota 10 and used 12, free is 0.
    std::int64_t remain = p.expires_at > 0 ? p.expires_at : std::numeric_limits<std::int64_t>::max();
    // A negative used figure (typed by hand) counts as nothing used, and the
    // subtraction then cannot overflow.
    std::int64_t used = std::max<std::int64_t>(0, p.used_bytes);
    std::int64_t free = p.quota_bytes > used ? p.quota_bytes - used : 0;
    return std::make_pair(remain, free);
  };
  const Provider* best = &live.front();
  for (const Provider& p : live)
    if (score(p) > score(*best)) best = &p;
  return best->id;
}

}  // namespace mw::ops
