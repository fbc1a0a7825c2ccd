// Object operations of the S3 client: test, head, uploads (single and multipart),
// reads, downloads through presigned URLs and deletion.
#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>

#include "s3/s3.h"
#include "s3/xml.h"
#include "util/crypto.h"
#include "util/fspath.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace mw {

bool S3::test() const {
  _send("HEAD", std::nullopt, {}, {}, {}, 20);
  return true;
}

net::Headers S3::head(const std::string& key) const {
  return _send("HEAD", key, {}, {}, {}, 20, true).headers;
}

bool S3::put_bytes(const std::string& key, std::string_view bytes,
                   const std::string& content_type) const {
  Payload p;
  p.bytes = std::string(bytes);
  _send("PUT", key, {}, p, {{"Content-Type", content_type}});
  return true;
}

namespace {

std::string completion_body(const std::vector<std::string>& etags) {
  std::string xml = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < etags.size(); ++i)
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>&quot;" + etags[i] +
           "&quot;</ETag></Part>";
  return xml + "</CompleteMultipartUpload>";
}

// The SHA-256 of `len` bytes of the file from `offset`, read through a small buffer: the
// pages stay in the cache for the send that follows. A file that ends early (it shrank
// after its size was taken) is refused rather than sent short.
std::string part_hash(const std::string& path, std::uint64_t offset, std::uint64_t len) {
  try {
    return sha256_file_hex(fs_path(path), offset, static_cast<std::int64_t>(len));
  } catch (const std::exception&) {
    std::error_code ec;
    const std::uint64_t now = fs::file_size(fs_path(path), ec);
    if (ec || now < offset + len) throw S3Error(0, "文件在上传期间被修改");
    throw S3Error(0, "无法读取文件：" + path);
  }
}

}  // namespace

namespace s3detail {

// A completion may answer 200 and still fail: the store sends its status line early
// and an <Error> document at the end. Only a CompleteMultipartUploadResult means the
// object exists.
void check_completion(const std::string& body) {
  std::unique_ptr<pugi::xml_document> doc;
  try {
    doc = s3detail::parse_xml(body);
  } catch (const std::exception&) {
    throw S3Error(0, "分片上传合并失败：对象存储未返回合并结果");
  }
  std::string_view root = s3detail::local_name(doc->document_element());
  if (root == "CompleteMultipartUploadResult") return;
  if (root != "Error") throw S3Error(0, "分片上传合并失败：对象存储未返回合并结果");
  s3detail::ErrorFields f = s3detail::error_fields(*doc);
  std::string msg = !f.msg.empty()   ? f.msg
                    : f.code.empty() ? std::string("分片上传合并失败")
                                     : "分片上传合并失败（" + f.code + "）";
  throw S3Error(0, msg, f.code);
}

std::string upload_id(const std::string& body) {
  std::string id;
  try {
    auto doc = parse_xml(body);
    bool found = false;
    each_element(*doc, [&](const pugi::xml_node& n) {
      if (!found && local_name(n) == "UploadId") {
        id = n.child_value();
        found = true;
      }
    });
  } catch (const std::exception&) {
  }
  return id;
}

}  // namespace s3detail

bool S3::put_file(const std::string& key, const std::string& path,
                  const std::string& content_type) const {
  const std::uint64_t size = fs::file_size(fs_path(path));
  const net::Headers ctype = {{"Content-Type", content_type}};
  if (size <= kSingleLimit) {
    Payload p;
    if (size > 0) {
      p.file = path;
      p.length = size;
    }
    _send("PUT", key, {}, p, ctype, 600);
    return true;
  }

  // Parts go out streamed from the file, like a single PUT, so no part is held in memory
  // (a 16 MiB buffer per part would double the agent's footprint during a migration).
  // The next part is hashed while the current one is on the wire, which keeps the hash
  // out of the wall time beyond the first part. Should the file change between a part's
  // hash and its send, a store that checks payload hashes refuses that part; callers that
  // must know the file did not change (migration) check it after the upload anyway.
  auto hash_part = [&path, size](std::uint64_t offset) {
    std::uint64_t len = std::min(kPartSize, size - offset);
    return std::async(std::launch::async,
                      [path, offset, len] { return part_hash(path, offset, len); });
  };
  std::future<std::string> next_hash = hash_part(0);

  Response started = _send("POST", key, {{"uploads", ""}}, {}, ctype, 120, true);
  std::string upload_id = s3detail::upload_id(started.body);
  if (upload_id.empty()) throw S3Error(0, "无法创建分片上传任务");

  try {
    std::vector<std::string> etags;
    for (std::uint64_t offset = 0, n = 1; offset < size; offset += kPartSize, ++n) {
      Payload part;
      part.file = path;
      part.offset = offset;
      part.length = std::min(kPartSize, size - offset);
      part.hash = next_hash.get();
      if (offset + kPartSize < size) next_hash = hash_part(offset + kPartSize);
      Response r = _send("PUT", key, {{"partNumber", std::to_string(n)}, {"uploadId", upload_id}},
                         part, ctype, 600, true);
      std::string etag = header(r.headers, "ETag");
      if (etag.empty()) throw S3Error(0, "分片上传缺少 ETag");
      etags.push_back(_etag(etag));
    }
    // The parts cover the size the file had at the start; a file that grew since would
    // leave the object short of its end.
    if (std::error_code ec; fs::file_size(fs_path(path), ec) != size || ec)
      throw S3Error(0, "文件在上传期间被修改");
    Payload done;
    done.bytes = completion_body(etags);
    s3detail::check_completion(_send("POST", key, {{"uploadId", upload_id}}, done,
                                     {{"Content-Type", "application/xml"}}, 300)
                                   .body);
  } catch (...) {
    try {
      _send("DELETE", key, {{"uploadId", upload_id}}, {}, {}, 60);
    } catch (...) {
      // The first failure is the one worth reporting; a failed abort changes nothing.
    }
    throw;
  }
  return true;
}

std::string S3::get_bytes(const std::string& key, std::size_t limit) const {
  // Read one byte past the limit: enough to know the object is too large without
  // holding all of it.
  std::size_t cap = limit < SIZE_MAX ? limit + 1 : limit;
  std::string body = _send("GET", key, {}, {}, {}, 120, false, cap).body;
  if (body.size() > limit) throw S3Error(0, "对象过大");
  return body;
}

std::string S3::download(const std::string& key, const std::string& dst,
                         std::int64_t expires, bool will_sync) const {
  net::ClientRequest req;
  req.method = "GET";
  req.url = presign(key, expires);
  req.headers = {{"User-Agent", "Marrowick/0.1"}};
  req.connect_timeout = req.read_timeout = 600;
  req.max_error_body = kErrorBodyLimit;

  fs::path target = fs_path(dst);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  // A partial file of its own per call: two downloads to one destination at once
  // (two opens of one cloud file) must never write into the same file.
  const std::string tmp = dst + "." + random_hex(6) + ".mwpart";
  req.out_file = tmp;
  req.write_back_early = will_sync;
  auto drop_tmp = [&] {
    std::error_code ec;
    fs::remove(fs_path(tmp), ec);
  };

  net::ClientResponse r;
  try {
    r = send_(req);
  } catch (const net::TransportError& e) {
    drop_tmp();
    if (e.kind == net::TransportError::Kind::Connect || e.kind == net::TransportError::Kind::Tls)
      throw S3Error(0, std::string("云端下载失败：") + e.what());
    throw;
  } catch (...) {
    drop_tmp();
    throw;
  }
  if (r.status < 200 || r.status >= 300) {
    drop_tmp();
    throw S3Error(r.status, "云端下载失败 (" + std::to_string(r.status) + ")");
  }
  try {
    fs::rename(fs_path(tmp), target);
  } catch (...) {
    drop_tmp();
    throw;
  }
  return dst;
}

bool S3::del(const std::string& key) const {
  _send("DELETE", key);
  return true;
}

}  // namespace mw
