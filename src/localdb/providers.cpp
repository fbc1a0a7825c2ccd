// Operations on `providers`: registered buckets, with their keys in stored form.
#include "localdb/db.h"
#include "localdb/stmt.h"
#include "localdb/values.h"
#include "util/crypto.h"
#include "util/text.h"

namespace mw {

using localdb::Stmt;

namespace {

// The column order here is the index order that `read_row` reads, 0 to 15. Changing one means
// changing the other.
constexpr const char* kCols =
    "id, code, label, endpoint, region, bucket, style, access_enc, secret_enc, quota_bytes, "
    "used_bytes, expires_at, renew_url, enabled, created_at, updated_at";

// Fills only the stored key forms. The readable keys stay empty and `secret` stays false until
// `unprotect_keys` runs.
Provider read_row(const Stmt& s) {
  Provider p;
  p.id = s.text(0);
  p.code = s.text(1);
  p.label = s.text(2);
  p.endpoint = s.text(3);
  p.region = s.text(4);
  p.bucket = s.text(5);
  p.style = s.text(6);
  p.access_enc = s.text(7);
  p.secret_enc = s.text(8);
  p.quota_bytes = s.i64(9);
  p.used_bytes = s.i64(10);
  p.expires_at = s.i64(11);
  p.renew_url = s.text(12);
  p.enabled = s.i64(13) != 0;
  p.created_at = s.i64(14);
  p.updated_at = s.i64(15);
  return p;
}

}  // namespace

// Turns both stored forms into readable keys through `opt_.unprotect`. Callers run it after
// releasing `lk_`, so the credential store is never called under the database lock.
void DB::unprotect_keys(Provider& p) const {
  p.access_key = opt_.unprotect(p.access_enc);
  p.secret_key = opt_.unprotect(p.secret_enc);
  p.secret = true;
}

// Lists every provider by label, ignoring case. With `secret`, each row's keys are made readable
// once the rows have been read.
std::vector<Provider> DB::provs(bool secret) {
  std::vector<Provider> out;
  {
    std::lock_guard<std::recursive_mutex> g(lk_);
    Stmt s(conn(), std::string("SELECT ") + kCols + " FROM providers ORDER BY label COLLATE NOCASE");
    while (s.step()) out.push_back(read_row(s));
  }
  if (secret)
    for (auto& p : out) unprotect_keys(p);
  return out;
}

std::optional<Provider> DB::prov(const std::string& id, bool secret) {
  std::optional<Provider> p;
  {
    std::lock_guard<std::recursive_mutex> g(lk_);
    Stmt s(conn(), std::string("SELECT ") + kCols + " FROM providers WHERE id = ?");
    s.args(id);
    if (s.step()) p = read_row(s);
  }
  if (p && secret) unprotect_keys(*p);
  return p;
}

// Merges `m` over the stored record. A field absent from `m` keeps its old value, and a missing id
// gets a fresh `random_hex(8)` id, so the save inserts a new row.
Provider DB::savep(const Json& m) {
  using localdb::member;
  using localdb::set_member;
  const Json* idv = set_member(m, "id");
  std::string id = idv ? text_of(*idv) : random_hex(8);
  std::optional<Provider> old = prov(id);
  std::int64_t t = now();
  Provider p = old.value_or(Provider{});
  p.id = id;

  std::string style = old ? old->style : std::string();
  if (const Json* v = set_member(m, "style")) style = text_of(*v);
  // Any style other than exactly "virtual" is stored as "path". That includes an empty style on a
  // new record, and "Virtual".
  p.style = (style == "virtual") ? "virtual" : "path";

  if (const Json* v = member(m, "code")) p.code = text_of(*v);
  if (const Json* v = set_member(m, "label")) p.label = text_of(*v);
  // An empty label, whether given or left over, falls back to the default label.
  if (p.label.empty()) p.label = "云存储";
  if (const Json* v = member(m, "endpoint")) p.endpoint = trim(text_of(*v));
  if (const Json* v = member(m, "region")) p.region = trim(text_of(*v));
  if (const Json* v = member(m, "bucket")) p.bucket = trim(text_of(*v));
  if (const Json* v = member(m, "quota_bytes")) p.quota_bytes = localdb::whole(*v, "quota_bytes");
  if (const Json* v = member(m, "used_bytes")) p.used_bytes = localdb::whole(*v, "used_bytes");
  if (const Json* v = member(m, "expires_at")) p.expires_at = localdb::whole(*v, "expires_at");
  // A falsy `renew_url` clears the stored link.
  if (const Json* v = member(m, "renew_url")) p.renew_url = localdb::truthy(*v) ? text_of(*v) : "";
  // If `enabled` is not given, an existing record keeps its flag and a new one starts enabled.
  if (const Json* v = member(m, "enabled")) p.enabled = localdb::truthy(*v);
  else if (!old) p.enabled = true;
  // `created_at` survives updates. The upsert below never sets it on conflict either.
  p.created_at = old ? old->created_at : t;
  p.updated_at = t;

  // Keys last of all conversions, so a bad field cannot strand a freshly stored key in
  // the credential store; a failed write releases the new stored forms again.
  const std::string kept_access = p.access_enc, kept_secret = p.secret_enc;
  // The access key is protected first. If protecting the secret key then throws, the freshly
  // stored access form is released before rethrowing.
  if (const Json* k = set_member(m, "access_key")) p.access_enc = opt_.protect(text_of(*k));
  try {
    if (const Json* k = set_member(m, "secret_key")) p.secret_enc = opt_.protect(text_of(*k));
  } catch (...) {
    if (p.access_enc != kept_access) forget_key(p.access_enc);
    throw;
  }
  // Releases only the forms that differ from those read in, so the old stored keys are never
  // touched by a failed save.
  auto release_new = [&] {
    if (p.access_enc != kept_access) forget_key(p.access_enc);
    if (p.secret_enc != kept_secret) forget_key(p.secret_enc);
  };

  try {
    std::lock_guard<std::recursive_mutex> g(lk_);
    Stmt s(conn(),
           "INSERT INTO providers (id, code, label, endpoint, region, bucket, style, access_enc, "
           "secret_enc, quota_bytes, used_bytes, expires_at, renew_url, enabled, created_at, "
           "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
           "ON CONFLICT(id) DO UPDATE SET code = excluded.code, label = excluded.label, "
           "endpoint = excluded.endpoint, region = excluded.region, bucket = excluded.bucket, "
           "style = excluded.style, access_enc = excluded.access_enc, "
           "secret_enc = excluded.secret_enc, quota_bytes = excluded.quota_bytes, "
           "used_bytes = excluded.used_bytes, expires_at = excluded.expires_at, "
           "renew_url = excluded.renew_url, enabled = excluded.enabled, "
           "updated_at = excluded.updated_at");
    s.args(p.id, p.code, p.label, p.endpoint, p.region, p.bucket, p.style, p.access_enc,
           p.secret_enc, p.quota_bytes, p.used_bytes, p.expires_at, p.renew_url, p.enabled,
           p.created_at, p.updated_at)
        .run();
  } catch (...) {
    release_new();
    throw;
  }
  // Old stored forms are released only after the row write succeeded, and only when they were
  // replaced. Keys that were not resent stay in place.
  if (old) {
    if (old->access_enc != p.access_enc) forget_key(old->access_enc);
    if (old->secret_enc != p.secret_enc) forget_key(old->secret_enc);
  }
  // What was written, not a re-read: another thread may delete the row the moment the
  // lock is released.
  return p;
}

// Reads the row first to learn its stored key forms, then deletes it. The keys are released only
// if a row existed.
void DB::delp(const std::string& id) {
  std::optional<Provider> old = prov(id);
  {
    std::lock_guard<std::recursive_mutex> g(lk_);
    Stmt(conn(), "DELETE FROM providers WHERE id = ?").args(id).run();
  }
  if (old) {
    forget_key(old->access_enc);
    forget_key(old->secret_enc);
  }
}

// Does nothing when no `forget` callback is set or the stored form is empty, as for a provider
// saved without keys.
void DB::forget_key(const std::string& stored) const {
  if (opt_.forget && !stored.empty()) opt_.forget(stored);
}

}  // namespace mw
