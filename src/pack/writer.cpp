// The library writers: a POSIX pax tar stream compressed by libzstd's own
// worker threads, or a zip with deflate. Both read each file in pieces, so no
// file is ever held in memory whole.
#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "pack/plan.h"
#include "util/fileio.h"
#include "util/fspath.h"

namespace mw::pack {

namespace {

constexpr std::size_t kPiece = 1 << 20;
constexpr int kJob = 8 << 20;

// The pack file and, for .tar.zst, the zstd stream in front of it. Every byte
// libarchive hands over passes through write().
class Sink {
 public:
  Sink(const std::string& path, int level) : path_(path) {
    // A working file of the agent until it is uploaded: its owner's alone.
    f_ = open_private_file(fs_path(path));
    if (!f_) throw std::runtime_error(std::strerror(errno));
    if (level > 0) {
      cx_ = ZSTD_createCCtx();
      if (!cx_) throw std::runtime_error("zstd: out of memory");
      ZSTD_CCtx_setParameter(cx_, ZSTD_c_compressionLevel, std::clamp(level, 1, 19));
      ZSTD_CCtx_setParameter(cx_, ZSTD_c_checksumFlag, 1);
      int workers = static_cast<int>(std::thread::hardware_concurrency()) + 1;
      ZSTD_CCtx_setParameter(cx_, ZSTD_c_nbWorkers, workers);
      // Each worker holds its job's input and output whole, so the job size
      // sets the memory: jobs of 8 MiB instead of the library's 16 keep one
      // worker more than the zstd program uses within its memory. Every job
      // starts with the whole window before it as a prefix, so smaller jobs
      // lose no match a single stream would find (the default prefix is an
      // eighth).
      ZSTD_CCtx_setParameter(cx_, ZSTD_c_jobSize, kJob);
      ZSTD_CCtx_setParameter(cx_, ZSTD_c_overlapLog, 9);
      out_.resize(ZSTD_CStreamOutSize());
    }
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    if (cx_) ZSTD_freeCCtx(cx_);
    if (f_) std::fclose(f_);
  }

  bool write(const void* data, std::size_t len) {
    if (!cx_) return put(data, len);
    ZSTD_inBuffer in{data, len, 0};
    while (in.pos < in.size)
      if (!step(in, ZSTD_e_continue)) return false;
    return true;
  }

  // Ends the zstd frame and closes the file. A failed close is a failed pack:
  // the last bytes may never have reached the disk.
  void close() {
    if (cx_) {
      ZSTD_inBuffer in{nullptr, 0, 0};
      for (;;) {
        std::size_t left = 0;
        if (!step(in, ZSTD_e_end, &left)) throw std::runtime_error(error_);
        if (left == 0) break;
      }
    }
    std::FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) throw std::runtime_error(std::strerror(errno));
  }

  const std::string& error() const { return error_; }

 private:
  bool step(ZSTD_inBuffer& in, ZSTD_EndDirective mode, std::size_t* left = nullptr) {
    ZSTD_outBuffer o{out_.data(), out_.size(), 0};
    std::size_t r = ZSTD_compressStream2(cx_, &o, &in, mode);
    if (ZSTD_isError(r)) {
      error_ = std::string("zstd: ") + ZSTD_getErrorName(r);
      return false;
    }
    if (left) *left = r;
    return put(out_.data(), o.pos);
  }

  bool put(const void* data, std::size_t len) {
    if (len && std::fwrite(data, 1, len, f_) != len) {
      error_ = std::strerror(errno);
      return false;
    }
    return true;
  }

  std::string path_;
  std::FILE* f_ = nullptr;
  ZSTD_CCtx* cx_ = nullptr;
  std::vector<char> out_;
  std::string error_;
};

la_ssize_t on_write(struct archive* a, void* self, const void* buf, size_t len) {
  auto* sink = static_cast<Sink*>(self);
  if (!sink->write(buf, len)) {
    archive_set_error(a, EIO, "%s", sink->error().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(len);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

[[noreturn]] void fail(struct archive* a) {
  const char* msg = archive_error_string(a);
  throw std::runtime_error(msg ? msg : "archive error");
}

EntryPtr entry(const std::string& name, bool dir, std::int64_t size, std::int64_t mtime) {
  EntryPtr e(archive_entry_new());
  archive_entry_update_pathname_utf8(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e.get(), dir ? 0755 : 0644);
  archive_entry_set_size(e.get(), dir ? 0 : size);
  archive_entry_set_mtime(e.get(), mtime, 0);
  return e;
}

// Adds one file: skipped when it cannot be opened; an error when it cannot be
// read to the size its header promised (a pack with a hole in it must not be
// shared).
void add_file(struct archive* a, const Member& m, std::vector<char>& buf) {
  std::FILE* in = open_file(m.src, "rb");
  if (!in) return;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(in, &std::fclose);
  // The size now, not as listed: the file may have changed since the walk.
  std::error_code ec;
  auto size = static_cast<long long>(std::filesystem::file_size(fs_path(m.src), ec));
  if (ec) return;
  EntryPtr e = entry(m.name, false, size, m.mtime);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) fail(a);
  long long left = size;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<long long>(left, buf.size()));
    std::size_t got = std::fread(buf.data(), 1, want, in);
    if (got == 0)
      throw std::runtime_error(m.name + ": " +
                               (std::ferror(in) ? std::strerror(errno) : "文件在打包时变短了"));
    if (archive_write_data(a, buf.data(), got) < 0) fail(a);
    left -= static_cast<long long>(got);
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK) fail(a);
}

void write_members(struct archive* a, const Plan& plan, Reporter& rep, bool zip) {
  std::vector<char> buf(kPiece);
  for (const Item& it : plan.items) {
    rep.report(it.base);
    for (const Member& m : it.members) {
      if (m.dir) {
        EntryPtr e = entry(zip ? m.name + "/" : m.name, true, 0, 0);
        if (archive_write_header(a, e.get()) != ARCHIVE_OK) fail(a);
        continue;
      }
      add_file(a, m, buf);
      rep.add(m.size);
      rep.report(m.name.substr(m.name.rfind('/') + 1));
    }
  }
}

void write_pack(const Plan& plan, const std::string& out, int level, Reporter& rep, bool zip) {
  Sink sink(out, zip ? 0 : level);
  ArchivePtr a(archive_write_new());
  if (zip) {
    archive_write_set_format_zip(a.get());
    if (archive_write_set_options(a.get(),
                                  "zip:compression=deflate,zip:compression-"
                                  "level=9,zip:hdrcharset=UTF-8") != ARCHIVE_OK)
      fail(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
  }
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open2(a.get(), &sink, nullptr, &on_write, nullptr, nullptr) != ARCHIVE_OK)
    fail(a.get());
  write_members(a.get(), plan, rep, zip);
  if (archive_write_close(a.get()) != ARCHIVE_OK) fail(a.get());
  sink.close();
}

}  // namespace

void write_tar_zst(const Plan& plan, const std::string& out, int level, Reporter& rep) {
  write_pack(plan, out, level, rep, false);
}

void write_zip(const Plan& plan, const std::string& out, Reporter& rep) {
  write_pack(plan, out, 0, rep, true);
}

}  // namespace mw::pack
