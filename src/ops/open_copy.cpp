// Local copies of cloud objects: a file the user wants to open may live only in a
// bucket, so it is downloaded to a temporary copy named after its path.
#include <filesystem>
#include <system_error>

#include "ops/disk.h"
#include "ops/ops.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/fileio.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/log.h"

namespace fs = std::filesystem;

namespace mw::ops {

std::optional<S3> client(Host& h, const std::string& provider_id) {
  if (!_ok(h, provider_id)) return std::nullopt;
  try {
    return _s3(h, provider_id);
  } catch (const DbError&) {
    throw;
  } catch (const std::exception&) {
    // The record looks complete but its keys could not be read back (they left the
    // credential store, or the store is locked): as unusable as a missing key.
    return std::nullopt;
  }
}

void download_to(const S3& s3, const std::string& key, const std::string& dst) {
  try {
    s3.download(key, dst);
  } catch (const net::TransportError& e) {
    // A bucket that stops mid-answer: a failed download like any other.
    throw S3Error(0, std::string("云端下载失败：") + e.what());
  } catch (const fs::filesystem_error& e) {
    throw AgentError("无法写入文件：" + shown_path(dst) + "（" + e.code().message() + "）");
  }
}

void sweep_open(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(fs_path(folder), ec), end;
  const std::int64_t limit = now() - kTempAge;
  for (; !ec && it != end; it.increment(ec)) {
    std::string p = utf8(it->path());
    disk::Stat st = disk::stat(p);
    if (!st.file || st.mtime >= limit) continue;
    std::string why;
    if (!disk::remove_file(p, why)) return;
  }
}

std::string openable(Host& h, const std::string& path) {
  std::string p = user_path(h, path);
  if (disk::read_stat(p).file) return p;
  std::optional<FileRow> r = h.db.file(p);
  if (!r || r->object_key.empty()) throw AgentError(kNoFile);
  std::optional<S3> s3 = client(h, r->provider_id);
  if (!s3) throw AgentError(kNoKeys);

  const std::string folder = utf8(home() / "tmp" / "open");
  std::error_code ec;
  make_private_dir(fs_path(folder), ec);
  sweep_open(folder);
  Flavor f = h.sys.flavor();
  std::string name =
      hex(sha1(pkey(p, h.sys))).substr(0, 12) + "-" + safe_name(disk::base_name(p, f));
  std::string copy = native(folder + (f == Flavor::Windows ? "\\" : "/") + name, h.sys);
  download_to(*s3, r->object_key, copy);
  logf("open temp: %s -> %s", p, copy);
  return copy;
}

}  // namespace mw::ops
