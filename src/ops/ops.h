// Offload operations: choosing a bucket, naming objects, migrating files out to the
// buckets and bringing them back. Jobs, the local API, the WebDAV drive and service
// tasks all come through here.
//
// The unit sits below the Agent: what it needs from the agent (the index, the service
// client, the configuration file, the OS layer) arrives in a Host.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/jobs.h"
#include "localdb/db.h"
#include "ops/mime.h"
#include "remote/api.h"
#include "s3/s3.h"
#include "sys/sys.h"
#include "util/json.h"

namespace mw::ops {

inline constexpr std::int64_t LINK_TTL = 518400;  // 6 days, below the 7-day presign limit
inline constexpr const char* MANIFEST = "_marrowick/logs/%s.jsonl";
inline constexpr std::size_t kMaxErrors = 30;     // errors kept in results and logs
inline constexpr std::size_t kManifestLimit = 209715200;

// What the operations need from the agent. Cheap to copy; the references must outlive
// every call made with it.
struct Host {
  DB& db;
  Sys& sys;
  // The current service client (the agent swaps it on login and logout).
  std::function<std::shared_ptr<remote::Api>()> api;
  // The configuration as the agent holds it.
  std::function<Json()> config;
  // The configured roots, native paths. On Windows a share (UNC) path is trusted only
  // below one of them; none given: no share path is.
  std::function<std::vector<std::string>()> roots;
};

// ---- provider choice and object keys ----

// An S3 client for the provider, built from its record with keys. AgentError
// "云存储配置不存在", "「label」缺少 AccessKey / SecretKey", "「label」缺少 Endpoint 或 Bucket";
// S3Error when the client itself refuses the record.
S3 _s3(Host& h, const std::string& provider_id);
// The record exists, is enabled, holds both keys, an endpoint and a bucket. No network.
bool _ok(Host& h, const std::string& provider_id);
// Ids of every provider for which _ok holds, in label order.
std::vector<std::string> usable(Host& h);
// The provider for storing one more file: an explicit usable `provider_id`, else the
// least-filled usable member of `stitch_id`, else the least-filled usable provider.
// `index` has no effect. AgentError when nothing is usable.
std::string pick(Host& h, const Json& opts, std::int64_t index = 0);
// The provider for a link upload: the given (or quick_link_provider) one when usable,
// else the usable, unexpired provider with the latest expiry, then the most free quota.
std::string pick_link(Host& h, const std::string& provider_id = "");
// The object key of a local file: prefix (default "_marrowick/objects/%Y%m" at time `t`,
// 0 = now) + "/" + 20 hex digits of SHA-1 of the path key + "-" + safe file name.
std::string key(const std::string& path, const std::string& prefix = "", Sys& sys = sys_default(),
                std::int64_t t = 0);
// A share link of the key: (presigned url valid LINK_TTL seconds, its expiry time).
std::pair<std::string, std::int64_t> link(const S3& s3, const std::string& key);
// The user-facing text of a failure, cut to 300 characters.
std::string _err(const std::exception& e);
// `s` made literal inside a LIKE pattern whose escape character is the backslash.
std::string _like(const std::string& s);

// ---- local paths ----

// A path that a migration may move out and write back: valid UTF-8 without control
// characters (C0, DEL, C1), absolute and already in native form; on Windows a
// drive-letter path, or a share path below a configured root. The one test for both
// directions, so nothing leaves the disk that could not come back.
bool restorable(Host& h, const std::string& p);
// Valid UTF-8 without control characters (C0, DEL, C1); a NUL among them would name
// another file at the system, a line break would forge log lines.
bool printable(const std::string& p);
// The message for a path that test refuses.
inline constexpr const char* kBadPath = "迁回路径无效，只接受本机的绝对路径";
// A path fit for an error line: invalid bytes replaced, control characters as "?".
std::string shown_path(const std::string& p);

// ---- migrate out ----

// Index rows for the paths, folders expanded to the indexed files below them; a
// regular file that is not indexed yet is indexed first. First-seen order, no repeats.
std::vector<FileRow> collect(Host& h, const std::vector<std::string>& paths);
// Reports one file's cloud state to the service. Never throws: a failure goes to
// `errors` ("name: 服务器记录失败 reason") when given, else to the agent log.
void _rcloud(Host& h, const std::string& path, const std::string& provider_id,
             const std::string& object_key, const std::string& link, std::int64_t link_exp,
             bool archived, std::vector<std::string>* errors = nullptr);
// The "archive" job: options paths, move (default true), provider_id, stitch_id.
// Returns {log_id, files, bytes, errors[, manifest, manifests]}; throws when nothing
// could be migrated (the log row is written all the same).
Json archive(Host& h, Job& job, const Json& opts);

// ---- migrate back ----

// A migrate-out log: the local row (detail decoded), else the service's copy among its
// last 200 logs when logged in. AgentError "找不到迁出日志".
Json _log(Host& h, const std::string& log_id);
// The restore entries {path, key, provider_id, size, mtime} of a log, read from its
// manifests; every archived file when the manifests list none.
std::vector<Json> _manifest(Host& h, const Json& log);
// The "restore" job: options log_id, provider_id, paths, all, keep_cloud, overwrite.
// Returns {log_id, files, errors}; throws when no file came back.
Json restore(Host& h, Job& job, const Json& opts);

// ---- fetch ----

// The native path, after making sure the file is on disk: a regular file is left as it
// is; an indexed file with a usable cloud copy is downloaded to its path (the row keeps
// provider and key with archived 0, and the service is told). AgentError
// "本地与云端索引中都没有该文件", "文件在云端，但对应云存储密钥不可用", kBadPath, kPathTaken;
// the S3Error of the download.
std::string resolve(Host& h, const std::string& path);
// The message when a folder or a link stands where a file should be fetched back to.
inline constexpr const char* kPathTaken = "本机该位置已有同名的文件夹或链接，未从云端取回";

// ---- links ----

// Carries out an upload task {kind "upload", payload {path, file_id, provider_id,
// force_upload}}: makes sure the file has an object (reusing a live one unless forced,
// uploading it otherwise), links it for LINK_TTL seconds, stores the link in the row
// and reports it. Returns {file_id, url, expires_at, provider_id}. A file standing at
// the path of an archived row is uploaded under a fresh "_marrowick/links" key and the
// row keeps its archived object. AgentError "不支持的任务类型：%s", "文件不存在",
// "文件已不在本机，且没有可用的云端副本", the messages of pick; S3Error of head or upload.
Json serve(Host& h, const Json& task);

// ---- cloud files: fetch, open, preview, view links, Downloads ----

inline constexpr std::int64_t kViewTtl = 1800;       // lifetime of a view URL
inline constexpr std::int64_t kTempAge = 172800;     // temporary copies older than this go
inline constexpr std::size_t kDownloadsLimit = 200;  // entries of the Downloads listing
inline constexpr const char* kNoFile = "本地与云端索引中都没有该文件";
inline constexpr const char* kNoKeys = "文件在云端，但对应云存储密钥不可用";

// The native form of a path the user named. AgentError "路径无效" when the text is not
// UTF-8 or holds a NUL or another control character: the system would read another
// name than the one shown.
std::string user_path(Host& h, const std::string& path);
// An S3 client for the provider when it is usable right now: the record passes _ok and
// its keys can still be read. nullopt otherwise; a broken index still throws.
std::optional<S3> client(Host& h, const std::string& provider_id);
// Downloads the object to `dst` (through the S3 client's partial file of its own, so
// two downloads to one place never mix and a failed one leaves `dst` as it was), with
// a cut answer and a failed rename reported as the user's messages.
void download_to(const S3& s3, const std::string& key, const std::string& dst);
// Deletes the regular files in `folder` last modified more than kTempAge seconds ago;
// the first failure ends the sweep.
void sweep_open(const std::string& folder);
// A local path that can be opened: the file itself, else a fresh temporary copy of its
// cloud object in tmp/open. AgentError kNoFile or kNoKeys; S3Error from the download.
std::string openable(Host& h, const std::string& path);
// The lower-case extension of a path that the built-in preview can show; AgentError
// for the office formats that need a local suite and for everything else.
std::string _view_ext(Host& h, const std::string& path);
// {name, path, file, ext, size, size_h, source, provider_id, provider_label, has_cloud}.
Json preview(Host& h, const std::string& path);
// {mode "url", url, expires_at, provider_id, name, ext} or {mode "local", path}.
Json viewlink(Host& h, const std::string& path);
// {path, archives (newest first, at most kDownloadsLimit), total, bytes} of the archive
// files in the user's Downloads folder.
Json downloads(Host& h);

// Shows the path in the file manager (its folder when the path is gone); {path: the
// folder shown}. Windows' Explorer selects a file, as does macOS' Finder.
Json reveal(Host& h, const std::string& path);

// ---- editing cloud files ----

inline constexpr const char* kNoEdit =
    "没有找到编辑记录，请先从预览窗口点击「用本机 Office / WPS 编辑」";

// Lower-case hex SHA-1 of a file's content; std::runtime_error when it cannot be read.
std::string _sha(const std::string& path);
struct EditPlace {
  std::string folder;  // tmp/edit of the data directory
  std::string id;      // 12 hex digits of the SHA-1 of the path key
  std::string state;   // the state file
};
// Sweeps the edit folder and names the edit of `path` (native form).
EditPlace _edit_state(Host& h, const std::string& path);
// The object key of a new version of the file: the old key (or a fresh one when
// empty) with its version suffixes replaced by "-v<local time>-<6 hex>".
std::string _vkey(Host& h, const std::string& path, const std::string& old_key);
// Prepares and opens an edit: {path, orig, source, name, ext, size, size_h, opened}.
Json editfile(Host& h, const std::string& path);
// Uploads a changed edit as a new version; see the result fields in edit_save.cpp.
Json saveedit(Host& h, const std::string& path);

// The paths of an options map: every non-empty text of its `paths` list. AgentError
// "路径无效" when one holds a NUL.
std::vector<std::string> option_paths(const Json& opts);

}  // namespace mw::ops
