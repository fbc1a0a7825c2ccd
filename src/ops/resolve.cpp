// Bringing a file that lives only in a bucket back to its own path, so that it
// can be read where it always was. The cloud copy stays; the row becomes
// "both".
#include "ops/disk.h"
#include "ops/ops.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"

namespace mw::ops {

std::string resolve(Host& h, const std::string& path) {
  // A NUL would cut the name short at the system and fetch into another file.
  if (path.find('\0') != std::string::npos) throw AgentError("本地与云端索引中都没有该文件");
  std::string p = native(path, h.sys);
  if (disk::readable_file(p)) return p;

  std::optional<FileRow> r = h.db.file(p);
  if (!r || r->is_dir || r->object_key.empty()) throw AgentError("本地与云端索引中都没有该文件");
  // A record whose keys left the credential store is as unusable as one without keys.
  std::optional<S3> s3 = client(h, r->provider_id);
  if (!s3) throw AgentError("文件在云端，但对应云存储密钥不可用");
  // The same test as a migration back: only a path that could have left the
  // disk is written to.
  if (!restorable(h, p)) throw AgentError(kBadPath);
  // A folder or a link standing there now is the user's; the download would
  // replace it.
  disk::Stat st = disk::stat(p);
  if (st.dir || st.other) throw AgentError(kPathTaken);

  logf("正在从云端取回 %s", disk::base_name(p, h.sys.flavor()));
  download_to(*s3, r->object_key, p);
  h.db.cloud(p, r->provider_id, r->object_key, "", 0, false);
  _rcloud(h, p, r->provider_id, r->object_key, "", 0, false);
  return p;
}

}  // namespace mw::ops
