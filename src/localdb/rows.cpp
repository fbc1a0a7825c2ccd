/*
 * Builds the JSON form of each index row type by copying its fields under their column names, with
 * flags written as 0/1. `Provider` has two forms: the public one carries `has_key` in place of any
 * key, and the secret one carries the readable keys after `style`. Both are produced by `form`, so
 * the field order is kept in one place.
 */
#include "localdb/rows.h"

namespace mw {

namespace {
// Booleans go out as the 0/1 integers stored in the tables, not as JSON true/false.
int flag(bool b) { return b ? 1 : 0; }
}  // namespace

Json FileRow::to_json() const {
  return Json{{"pkey", pkey},
              {"path", path},
              {"parent", parent},
              {"name", name},
              {"is_dir", flag(is_dir)},
              {"size", size},
              {"ext", ext},
              {"kind", kind},
              {"provider_id", provider_id},
              {"object_key", object_key},
              {"link", link},
              {"link_exp", link_exp},
              {"archived", flag(archived)},
              {"mtime", mtime},
              {"scan_id", scan_id},
              {"updated_at", updated_at}};
}

Json DriveRow::to_json() const {
  return Json{{"id", id},
              {"provider_id", provider_id},
              {"parent", parent},
              {"path", path},
              {"name", name},
              {"is_dir", flag(is_dir)},
              {"object_key", object_key},
              {"size", size},
              {"mtime", mtime},
              {"pending", flag(pending)},
              {"created_at", created_at},
              {"updated_at", updated_at}};
}

Json LogRow::to_json() const {
  // `detail` appears only when set. It is set by `getlog` and unset in listings, and it sits
  // before `created_at` in either case.
  Json j{{"id", id}, {"provider_id", provider_id}, {"op", op}, {"count", count}};
  if (detail) j["detail"] = *detail;
  j["created_at"] = created_at;
  return j;
}

// The public form leaves out both the readable and the stored keys.
Json Provider::to_json() const { return form(false); }

Json Provider::secret_json() const { return form(true); }

// Both forms share the column order; the secret one carries the readable keys after
// `style`, the public one only says whether keys are stored.
Json Provider::form(bool with_keys) const {
  Json j{{"id", id},         {"code", code},         {"label", label}, {"endpoint", endpoint},
         {"region", region}, {"bucket", bucket},     {"style", style}};
  if (with_keys) {
    j["access_key"] = access_key;
    j["secret_key"] = secret_key;
  }
  j["quota_bytes"] = quota_bytes;
  j["used_bytes"] = used_bytes;
  j["expires_at"] = expires_at;
  j["renew_url"] = renew_url;
  j["enabled"] = flag(enabled);
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  // `has_key` needs both stored forms to be non-empty. A provider with only an access key reports
  // 0.
  if (!with_keys) j["has_key"] = has_key();
  return j;
}

Json Stitch::to_json() const {
  // `providers` is written as a JSON array of ids in stored order.
  return Json{{"id", id},
              {"name", name},
              {"providers", providers},
              {"strategy", strategy},
              {"created_at", created_at}};
}

Json Counts::to_json() const {
  return Json{{"files", files}, {"bytes", bytes}, {"archived", archived}};
}

}  // namespace mw
