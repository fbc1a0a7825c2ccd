// Typed rows of the index. Each to_json gives the row's wire form with the
// columns in table order; flags appear as 0/1 as they are stored.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace mw {

// One indexed local file or folder with its cloud state (table `files`).
struct FileRow {
  std::string pkey, path, parent, name;
  bool is_dir = false;
  std::int64_t size = 0;
  std::string ext, kind;
  std::string provider_id, object_key, link;
  std::int64_t link_exp = 0;
  bool archived = false;
  std::int64_t mtime = 0;
  std::string scan_id;
  std::int64_t updated_at = 0;

  Json to_json() const;
};

// One entry of a bucket folder of the virtual drive (table `clouddrive`).
struct DriveRow {
  std::int64_t id = 0;
  std::string provider_id, parent, path, name;
  bool is_dir = false;
  std::string object_key;
  std::int64_t size = 0, mtime = 0;
  bool pending = false;
  std::int64_t created_at = 0, updated_at = 0;

  Json to_json() const;
};

// One migration, migration back or save log (table `logs`). `detail` is absent
// in listings, which leave it out.
struct LogRow {
  std::string id, provider_id, op;
  std::int64_t count = 0;
  std::optional<Json> detail;
  std::int64_t created_at = 0;

  Json to_json() const;
};

// A registered bucket (table `providers`). The stored forms of the keys are always
// filled; the readable keys only when the record was read in secret form.
struct Provider {
  std::string id, code, label, endpoint, region, bucket, style;
  std::string access_enc, secret_enc;
  std::int64_t quota_bytes = 0, used_bytes = 0, expires_at = 0;
  std::string renew_url;
  bool enabled = true;
  std::int64_t created_at = 0, updated_at = 0;

  bool secret = false;  // true when access_key/secret_key were read back
  std::string access_key, secret_key;

  bool has_key() const { return !access_enc.empty() && !secret_enc.empty(); }
  // Public form: no keys in any form, plus has_key.
  Json to_json() const;
  // Secret form: the readable keys in place of the stored ones, no has_key.
  Json secret_json() const;

 private:
  Json form(bool with_keys) const;
};

// A named group of providers (table `stitches`).
struct Stitch {
  std::string id, name;
  std::vector<std::string> providers;
  std::string strategy;
  std::int64_t created_at = 0;

  Json to_json() const;
};

// Totals over `files`: file rows, their bytes, and archived rows (folders included).
struct Counts {
  std::int64_t files = 0, bytes = 0, archived = 0;

  Json to_json() const;
};

}  // namespace mw
