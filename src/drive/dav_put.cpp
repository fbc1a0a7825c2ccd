// The writing methods of the cloud view: PUT (whole bodies and Content-Range
// pieces) and MKCOL. Bodies go to disk as they arrive, never into memory.
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "drive/dav.h"
#include "localdb/db.h"
#include "ops/mime.h"
#include "ops/ops.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/fileio.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace mw::dav {

namespace {

// Lowercases the name before comparing it with the four metadata file names, so "Thumbs.DB"
// matches too. The "~$" prefix is checked on the name as given, since it has no letters. put()
// refuses a matching name with 403 before any body is read.
bool never_uploaded(const std::string& name) {
  std::string l = lower(name);
  return l == ".ds_store" || l == "thumbs.db" || l == "desktop.ini" || l == "ehthumbs.db" ||
         name.rfind("~$", 0) == 0;
}

// Gives a log field for an optional header: the value cut to n by u8cut, or "-" when the header is
// absent or empty, so every logf field always has a token.
std::string dash(const std::optional<std::string>& v, std::size_t n) {
  return v && !v->empty() ? u8cut(*v, n) : "-";
}

// PUTs of one file wait for each other, so two writers never interleave their
// reads of the row, their stage pieces or their uploads.
class PathLocks {
 public:
  // RAII holder: the constructor blocks until the key is free, and the destructor releases it. An
  // early return or an exception in put() therefore still frees the file for the next waiting PUT.
  class Hold {
   public:
    Hold(PathLocks& l, std::string k) : l_(l), k_(std::move(k)) { l_.take(k_); }
    ~Hold() { l_.give(k_); }

   private:
    PathLocks& l_;
    std::string k_;
  };

 private:
  // Waits until no holder has the key, then claims it while still under the mutex, so no other
  // thread can claim it between the check and the claim. A thread that takes the same key twice
  // without giving it back waits forever.
  void take(const std::string& k) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !busy_.count(k); });
    busy_[k] = true;
  }
  // Erases the key under the mutex and notifies after releasing it. It uses notify_all because
  // waiters for every key share this one condition variable, and a single wakeup could reach a
  // waiter whose key is still busy.
  void give(const std::string& k) {
    {
      std::lock_guard<std::mutex> g(mu_);
      busy_.erase(k);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Only the presence of a key matters. An entry exists exactly while a Hold on it is alive, so
  // the map never grows beyond the number of PUTs in progress.
  std::map<std::string, bool> busy_;
};

// Function-local static: one lock table for the whole process, built on first use and shared by
// every Dav and every connection thread.
PathLocks& path_locks() {
  static PathLocks l;
  return l;
}

// The first 16 bytes of the file in hex, "-" when empty.
std::string head_hex(const std::string& file) {
  // A file that cannot be opened reads nothing, so it gets "-" like an empty one. A 5-byte file
  // gives 10 hex digits.
  std::ifstream in(fs_path(file), std::ios::binary);
  char b[16];
  in.read(b, sizeof b);
  std::streamsize n = in.gcount();
  return n > 0 ? hex(std::string_view(b, static_cast<std::size_t>(n))) : "-";
}

// Uses the error_code overload, so a file that is already gone does not throw; put() calls this on
// every exit path to drop its temporary files.
void remove_quietly(const std::string& file) {
  std::error_code ec;
  fs::remove(fs_path(file), ec);
}

}  // namespace

// Chunking is taken from the transport or from a case-insensitive substring match on the header,
// so "gzip, chunked" counts. Only a sized body needs Content-Length: an absent header and an
// unparsable one each raise their own message.
std::uint64_t recv_body(net::ServerRequest& rq, const std::string& file) {
  bool chunked =
      rq.chunked() ||
      ascii_lower(rq.header("Transfer-Encoding").value_or("")).find("chunked") != std::string::npos;
  if (!chunked) {
    if (!rq.header("Content-Length")) throw AgentError("缺少 Content-Length");
    if (!rq.content_length()) throw AgentError("Content-Length 无效");
  }
  // Owner-only from the start: the body is the user's file, on its way to the bucket.
  if (std::FILE* f = open_private_file(fs_path(file))) std::fclose(f);
  // Reopens the file created owner-only just above; truncating an existing file empties it without
  // changing its permissions.
  std::ofstream out(fs_path(file), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + utf8(fs_path(file).filename()));
  // One 256 KiB buffer is reused for every read, so memory use does not grow with the body size.
  std::string buf(kCopySize, '\0');
  std::uint64_t size = 0;
  // Transport failures are mapped to the fixed user messages. A lost connection means an
  // incomplete body, AgentError passes through, and runtime errors naming a malformed body or
  // Content-Length get the matching message. Anything else is rethrown unchanged.
  try {
    for (;;) {
      std::size_t n = rq.read_body(buf.data(), buf.size());
      if (n == 0) break;
      out.write(buf.data(), static_cast<std::streamsize>(n));
      if (!out) throw std::runtime_error("cannot write the received body to disk");
      size += n;
    }
  } catch (const net::ConnectionLost&) {
    throw AgentError("请求体不完整");
  } catch (const AgentError&) {
    throw;
  } catch (const std::runtime_error& e) {
    std::string w = e.what();
    if (w.find("malformed request body") != std::string::npos) throw AgentError("分块长度无效");
    if (w.find("Content-Length") != std::string::npos) throw AgentError("Content-Length 无效");
    throw;
  }
  // close() flushes the last buffered bytes, so a full disk may only show up here, hence the
  // second check.
  out.close();
  if (!out) throw std::runtime_error("cannot write the received body to disk");
  return size;
}

// Turns segments into a provider and a display path. The first segment must name a bucket folder;
// the rest are joined with "/", e.g. ["photos","trip","a.jpg"] gives display "trip/a.jpg". No
// segments, or a single one, names the root or a bucket folder itself, which is refused with 403.
Dav::Target Dav::target(const std::vector<std::string>* segs) const {
  Target t;
  if (!segs || segs->size() <= 1) {
    t.status = 403;
    t.message = kRootOnly;
    return t;
  }
  for (const CloudRoot& r : cloud_roots(host_.db())) {
    if (r.name != (*segs)[0]) continue;
    t.provider_id = r.provider_id;
    t.display = (*segs)[1];
    for (std::size_t i = 2; i < segs->size(); ++i) t.display += "/" + (*segs)[i];
    return t;
  }
  t.status = 404;
  t.message = "云存储文件夹不存在";
  return t;
}

// The key is a fixed prefix, then the provider id, the device id cut to 32 characters ("pc" when
// absent or empty), and the display path. For example, provider "p1", device "abc" and
// "docs/a.txt" end in "/p1/abc/docs/a.txt".
std::string Dav::upload_key(const std::string& provider_id, const std::string& display) const {
  std::string dev = text_of(host_.cfg().value("device_id", Json("")));
  if (dev.empty()) dev = "pc";
  return "_marrowick/drive/" + provider_id + "/" + dev.substr(0, 32) + "/" + display;
}

void Dav::put(Call& c) {
  if (!allow(c)) return deny(c);
  auto segs = parts(c.rq.target());
  Target t = target(segs ? &*segs : nullptr);
  // Every refusal made before the body is read closes the connection, so the unread body bytes are
  // never parsed as the next request.
  if (t.status) return send(c, t.status, t.message, {}, kTextType, true);
  const std::string name = segs->back();
  if (never_uploaded(name))
    return send(c, 403, "system metadata is not uploaded", {}, kTextType, true);

  // The lock is taken before the row is read, so the existence test, the staging decision and the
  // upload all see a single writer for this file.
  PathLocks::Hold hold(path_locks(), t.provider_id + "/" + t.display);
  DB& db = host_.db();
  std::optional<DriveRow> existing = db.cd_get(t.provider_id, t.display);
  if (existing && existing->is_dir) return send(c, 409, "target is a folder", {}, kTextType, true);
  std::size_t slash = t.display.rfind('/');
  // Parent folders are created in the index before the body is received; any error cd_mkdirs
  // throws becomes a 409 carrying its message.
  if (slash != std::string::npos) {
    try {
      db.cd_mkdirs(t.provider_id, t.display.substr(0, slash));
    } catch (const std::exception& e) {
      return send(c, 409, e.what(), {}, kTextType, true);
    }
  }
  // The body goes to a randomly named file in tmp/drive, so concurrent PUTs never share a
  // temporary file.
  fs::path dir = path({"tmp", "drive"});
  std::error_code dir_ec;
  make_private_dir(dir, dir_ec);
  if (dir_ec) throw fs::filesystem_error("cannot create", dir, dir_ec);
  const std::string body = utf8(dir / ("up-" + random_hex(8) + ".part"));
  const std::string pid = t.provider_id, disp = t.display;
  std::optional<std::string> cr_header = c.rq.header("Content-Range");
  logf("dav put %s/%s len=%s cr=%s te=%s ua=%s", pid, u8cut(disp, 160),
       c.rq.header("Content-Length").value_or("-"), dash(cr_header, 80),
       dash(c.rq.header("Transfer-Encoding"), 40), dash(c.rq.header("User-Agent"), 100));

  std::uint64_t size = 0;
  try {
    size = recv_body(c.rq, body);
  } catch (const std::exception& e) {
    remove_quietly(body);
    return send(c, 400, fmt("上传中断：%s", e.what()), {}, kTextType, true);
  }
  logf("dav put body %s/%s size=%llu head=%s", pid, u8cut(disp, 120), (unsigned long long)size,
       head_hex(body));

  ContentRange cr = content_range(cr_header);
  const ContentRange* r = cr.present ? &cr : nullptr;
  std::string cr_text = dash(cr_header, 1000);
  // A zero-byte body stores nothing: no upload and no row change, even when a file already exists
  // there. It still answers 201 with ETag "0-0".
  if (size == 0) {
    logf("dav put ignored empty placeholder %s/%s (existing=%s)", pid, disp,
         existing ? "true" : "false");
    remove_quietly(body);
    return send(c, 201, "", {{"ETag", "\"0-0\""}});
  }
  // Refuses reversed ranges, positions beyond any file, and positions at or past the total; e.g.
  // "bytes 0-99/50" is out of bounds.
  if (r && (r->beyond || r->last < r->first ||
            (r->total && (r->first >= *r->total || r->last >= *r->total)))) {
    logf("dav put out-of-range %s/%s cr=%s", pid, disp, cr_text);
    remove_quietly(body);
    return send(c, 400, "content-range out of bounds");
  }
  // The body must be exactly as long as the range says: "bytes 100-199/1000" needs 100 body bytes.
  if (r && r->last - r->first + 1 != size) {
    logf("dav put bad range %s/%s size=%llu cr=%s", pid, disp, (unsigned long long)size, cr_text);
    remove_quietly(body);
    return send(c, 400, "content-range size mismatch");
  }
  bool full = r && r->first == 0 && (!r->total || *r->total == size);
  if (!r || full) stage_clear(pid, disp);
  // True only for a stored, non-pending, non-empty file; only such a file can be patched in place.
  bool complete_row = existing && !existing->pending && existing->size != 0;
  // A piece whose total differs from the stored file builds a new version in
  // the stage too; patching in place would upload a file of the wrong length.
  if (r && !full && r->total && *r->total != 0 &&
      (!complete_row || static_cast<std::uint64_t>(existing->size) != *r->total)) {
    // The piece carries the existing object key, if any, to stage_put; put() itself sends nothing
    // after this hand-off.
    Piece p{pid,      disp,    name,     body, existing ? existing->object_key : "",
            r->first, r->last, *r->total};
    return stage_put(c, p);
  }

  // Reusing the row's key overwrites the object in place; a new file gets a fresh key from
  // upload_key.
  std::string key =
      existing && !existing->object_key.empty() ? existing->object_key : upload_key(pid, disp);
  std::string upload = body;
  std::string patched;
  std::int64_t mtime = now();
  std::uint64_t stored = size;
  try {
    S3 s3 = bucket(pid);
    // Reached for a partial piece whose total is absent, or whose total equals the stored size of
    // a complete file.
    if (r && !full) {
      patched = body + ".full";
      std::uint64_t need = std::max<std::uint64_t>(r->last + 1, r->total.value_or(0));
      // A far-off position would otherwise fill the disk with zeros and then upload
      // them all.
      std::string why = no_room(need);
      if (!why.empty()) throw std::runtime_error(why);
      // The base is the current object, downloaded from the bucket; with no object, the base
      // starts as an empty owner-only file.
      if (existing && !existing->object_key.empty()) {
        try {
          s3.download(existing->object_key, patched);
        } catch (const std::exception& e) {
          log("dav put range base " + disp + ": " + e.what());
          throw;
        }
      } else {
        if (std::FILE* f = open_private_file(fs_path(patched))) std::fclose(f);
      }
      std::error_code ec;
      std::uint64_t have = fs::file_size(fs_path(patched), ec);
      if (ec) throw std::runtime_error("cannot read " + patched);
      // Pads with zeros so write_at can land at r->first, and never shrinks. A 300-byte base
      // patched at 100-199 keeps its 300 bytes, so stored is 300.
      if (have < need) fs::resize_file(fs_path(patched), need);
      write_at(body, patched, r->first);
      stored = std::max<std::uint64_t>(fs::file_size(fs_path(patched)), need);
      upload = patched;
    }
    // The upload happens before the index is written; if it throws, the row stays as it was.
    s3.put_file(key, upload, ops::_mime(disp));
    db.cd_add(pid, disp, name, false, key, static_cast<std::int64_t>(stored), mtime, false);
    // When the object was overwritten under its old key, touch_key also gets the new size and
    // time.
    if (existing && existing->object_key == key)
      db.touch_key(key, static_cast<std::int64_t>(stored), mtime);
  } catch (const std::exception& e) {
    log("drive put " + disp + ": " + e.what());
    remove_quietly(body);
    if (!patched.empty()) remove_quietly(patched);
    return send(c, 502, fmt("上传失败：%s", e.what()));
  }
  remove_quietly(body);
  if (!patched.empty()) remove_quietly(patched);
  // A piece written in place made a new version; pieces staged for an older one
  // must never complete it, even when both versions fall in the same second.
  if (r && !full) stage_clear(pid, disp);
  logf("drive put %s/%s (%llu bytes, range %s)", pid, disp, (unsigned long long)stored,
       dash(cr_header, 1000));
  // Answers 204 when a file was replaced and 201 when it is new. The ETag is built from the stored
  // size and time with the same etag() that PROPFIND and HEAD use.
  send(c, existing ? 204 : 201, "",
       {{"ETag", etag(static_cast<std::int64_t>(stored), mtime)},
        {"Last-Modified", http_date(mtime)}});
}

// The body is drained before anything else, so the refusals below can leave the connection open.
void Dav::mkcol(Call& c) {
  if (!allow(c)) return deny(c);
  drain(c);
  auto segs = parts(c.rq.target());
  Target t = target(segs ? &*segs : nullptr);
  if (t.status) return send(c, t.status, t.message);
  DB& db = host_.db();
  // Any existing row, file or folder, makes the request fail with 405.
  if (db.cd_get(t.provider_id, t.display)) return send(c, 405, "exists");
  try {
    db.cd_mkdirs(t.provider_id, t.display);
  } catch (const std::exception& e) {
    return send(c, 409, e.what());
  }
  logf("drive mkcol %s/%s", t.provider_id, t.display);
  send(c, 201, "");
}

}  // namespace mw::dav
