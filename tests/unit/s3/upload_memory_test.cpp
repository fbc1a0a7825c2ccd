// How much memory an upload holds. Every operator new of this program is
// counted while put_file runs, on every thread, so a part buffered anywhere in
// the uploader shows in the peak; the scripted transport's own reads stand for
// libcurl's and are left out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "s3/s3.h"
#include "support/tempdir.h"
#include "util/crypto.h"
#include "util/fspath.h"

namespace {

// Each block carries its size and whether it was counted, so that freeing a
// block made before the measurement began does not lower the figure.
struct BlockHeader {
  std::size_t size;
  bool counted;
};
constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(sizeof(BlockHeader) <= kHeader);

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
thread_local bool t_paused = false;

void note_peak(std::int64_t live) {
  std::int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* raw = std::malloc(n + kHeader);
  if (!raw) throw std::bad_alloc();
  auto* h = static_cast<BlockHeader*>(raw);
  h->size = n;
  h->counted = g_counting.load() && !t_paused;
  if (h->counted) note_peak(g_live += static_cast<std::int64_t>(n));
  return static_cast<char*>(raw) + kHeader;
}

void operator delete(void* p) noexcept {
  if (!p) return;
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - kHeader);
  if (h->counted) g_live -= static_cast<std::int64_t>(h->size);
  std::free(h);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace mw {
namespace {

namespace fs = std::filesystem;

net::ClientResponse reply(int status, std::string body = "", net::Headers h = {}) {
  net::ClientResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(h);
  return r;
}

// A store that checks each body against its signed hash, as a strict store
// does.
net::ClientResponse store(const net::ClientRequest& r) {
  t_paused = true;
  std::string sent_hash =
      !r.body_file.empty() ? sha256_file_hex(fs_path(r.body_file), r.body_offset,
                                             static_cast<std::int64_t>(r.body_length.value_or(0)))
                           : sha256_hex(r.body_ref ? *r.body_ref : r.body);
  std::string signed_hash = S3::header(r.headers, "x-amz-content-sha256");
  net::ClientResponse out;
  if (sent_hash != signed_hash)
    out = reply(400, "<Error><Code>XAmzContentSHA256Mismatch</Code></Error>");
  else if (r.method == "POST" && r.url.find("uploads=") != std::string::npos)
    out = reply(200, "<R><UploadId>u1</UploadId></R>");
  else if (r.method == "PUT")
    out = reply(200, "", {{"ETag", "\"e\""}});
  else
    out = reply(200, "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>");
  t_paused = false;
  return out;
}

TEST(UploadMemory, AtMostOnePartIsHeldWhateverTheSize) {
  test::TempDir dir;
  S3 s3(Json{{"endpoint", "http://127.0.0.1:9"},
             {"bucket", "bkt"},
             {"access_key", "AK"},
             {"secret_key", "SK"}},
        store);
  // Small buffers (a hash's reads, the request's texts) are allowed on top of
  // one part.
  constexpr std::int64_t kBound = S3::kPartSize + 2 * 1048576;
  struct Case {
    const char* name;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"one PUT", S3::kSingleLimit},
      {"six parts", 5 * S3::kPartSize + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = (dir.path() / "f.bin").string();
    { std::ofstream(fs_path(file)).put('x'); }
    fs::resize_file(fs_path(file), c.size);
    g_live = 0;
    g_peak = 0;
    g_counting = true;
    bool ok = false;
    try {
      ok = s3.put_file("k", file);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    g_counting = false;
    EXPECT_TRUE(ok);
    EXPECT_LE(g_peak.load(), kBound) << "peak of " << g_peak.load() << " bytes";
    std::printf("%s: peak %lld bytes held\n", c.name, static_cast<long long>(g_peak.load()));
  }
}

}  // namespace
}  // namespace mw
