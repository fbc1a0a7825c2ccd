// fetch() on libcurl. Each thread keeps one multi handle (and its connection cache) and
// drives the transfer itself, so a stall is noticed within read_timeout rather than
// at libcurl's once-a-second progress tick.
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "net/tls_roots.h"
#include "sys/shared_lib.h"
#include "util/fileio.h"
#include "util/flush_behind.h"
#include "util/fspath.h"

namespace mw::net {
namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    return true;
  }();
  (void)done;
}

// One per thread; a nested fetch() (from a progress callback) gets its own pair.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool busy = false;
  Handles() {
    // Without libcurl (it is loaded at the first request) no connection can be made.
    try {
      global_init();
    } catch (const LibraryError& e) {
      throw TransportError(TransportError::Kind::Connect, e.what());
    }
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!multi || !easy) throw TransportError(TransportError::Kind::Other, "libcurl could not be initialised");
  }
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
};

struct Transfer {
  const ClientRequest& req;
  ClientResponse resp;
  CURL* easy = nullptr;

  // Request body.
  const std::string& body;
  std::FILE* in = nullptr;
  std::uint64_t up_size = 0;
  std::uint64_t up_pos = 0;
  bool read_failed = false;

  // Response body.
  std::FILE* out = nullptr;
  bool to_file = false;
  bool to_sink = false;
  std::exception_ptr callback_error;  // thrown by sink or progress, rethrown by fetch()
  bool mode_chosen = false;
  std::size_t cap = 0;
  bool capped = false;       // stopped on purpose at the cap
  std::string file_error;    // writing out_file failed
  std::uint64_t written = 0;       // out_file bytes written
  std::uint64_t written_back = 0;  // out_file bytes already handed to the disk's writeback
  std::unique_ptr<FlushBehind> flusher;  // with write_back_early: flushes out_file as it grows

  Clock::time_point last = Clock::now();
  bool connected = false;

  explicit Transfer(const ClientRequest& r) : req(r), body(r.body_ref ? *r.body_ref : r.body) {}
  ~Transfer() {
    if (in) std::fclose(in);
    flusher.reset();
    if (out) std::fclose(out);
  }
};

// Bytes handed over per read of a download's answer and per read of an uploaded file:
// large enough that the system calls, not the copies between them, set the pace.
constexpr long kFileChunk = 1048576;
constexpr std::uint64_t kWritebackStep = 8 * 1048576;
// With write_back_early, the file is also flushed to the disk every this many bytes.
constexpr std::uint64_t kFlushStep = 64 * 1048576;

// Writes a piece of a download to its file, straight from libcurl's buffer; false
// (file_error set) on failure.
bool write_piece(Transfer& t, const char* data, std::size_t size) {
  if (std::fwrite(data, 1, size, t.out) != size) {
    t.file_error = "cannot write " + t.req.out_file + ": " + std::strerror(errno);
    return false;
  }
  t.written += size;
  if (t.req.write_back_early && t.written - t.written_back >= kWritebackStep) {
    start_writeback(t.out, t.written_back, t.written - t.written_back);
    t.written_back = t.written;
    // A file larger than one flush step also gets a thread that flushes it as it grows.
    // Without one (no thread could start), the sync at the end does all of it.
    if (!t.flusher && t.written >= kFlushStep) {
      try {
        t.flusher = std::make_unique<FlushBehind>(t.out, kFlushStep);
      } catch (const std::exception&) {
      }
    }
    if (t.flusher) t.flusher->wrote(t.written);
  }
  return true;
}

bool open_out(Transfer& t) {
  t.out = open_file(t.req.out_file, "wb");
  if (!t.out) {
    t.file_error = "cannot write " + t.req.out_file + ": " + std::strerror(errno);
    return false;
  }
  // Whole chunks are written at once: a stdio buffer would only copy them once more.
  std::setvbuf(t.out, nullptr, _IONBF, 0);
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  const std::size_t total = size * n;
  t.last = Clock::now();
  std::string_view line(data, total);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t.resp.headers.clear();  // a new answer (after a redirect or an interim 1xx)
    return total;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return total;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return total;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  const std::size_t total = size * n;
  t.last = Clock::now();
  if (!t.mode_chosen) {
    t.mode_chosen = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    bool ok = status >= 200 && status < 300;
    t.to_sink = ok && t.req.sink;
    t.to_file = ok && !t.to_sink && !t.req.out_file.empty();
    t.cap = ok && t.req.out_file.empty() ? t.req.max_body : t.req.max_error_body;
    if (t.to_file && !open_out(t)) return 0;
    if (t.to_sink) t.resp.status = static_cast<int>(status);
  }
  std::size_t kept = total;
  if (t.to_sink) {
    try {
      t.req.sink(t.resp, std::string_view(data, total));
    } catch (...) {
      t.callback_error = std::current_exception();
      return 0;
    }
  } else if (t.to_file) {
    // With the large receive buffer, each piece is what one read of the socket gave (a
    // few hundred KiB while the peer keeps up). Writing it at once, while it is still in
    // the cache, beats gathering pieces into larger writes: a copy less, and no long write
    // during which nobody reads the socket.
    if (!write_piece(t, data, total)) return 0;
  } else {
    kept = std::min(total, t.cap - std::min(t.cap, t.resp.body.size()));
    t.resp.body.append(data, kept);
  }
  t.resp.bytes += kept;
  if (t.req.progress) {
    curl_off_t len = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    try {
      t.req.progress(t.resp.bytes, len > 0 ? static_cast<std::uint64_t>(len) : 0);
    } catch (...) {
      t.callback_error = std::current_exception();
      return 0;
    }
  }
  if (kept < total) {
    t.resp.truncated = true;
    t.capped = true;
    return 0;  // makes libcurl stop reading; the answer so far is kept
  }
  return total;
}

std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  t.last = Clock::now();
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, t.up_size - t.up_pos));
  if (want == 0) return 0;
  std::size_t got;
  if (t.in) {
    got = std::fread(buf, 1, want, t.in);
    if (got == 0) {
      t.read_failed = true;
      return CURL_READFUNC_ABORT;
    }
  } else {
    got = want;
    std::memcpy(buf, t.body.data() + t.up_pos, got);
  }
  t.up_pos += got;
  return got;
}

int on_seek(void* ud, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(ud);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.up_size)
    return CURL_SEEKFUNC_CANTSEEK;
  if (t.in && ::fseeko(t.in, static_cast<off_t>(t.req.body_offset + offset), SEEK_SET) != 0)
    return CURL_SEEKFUNC_FAIL;
  t.up_pos = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_prereq(void* ud, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(ud);
  t.connected = true;  // from here on read_timeout bounds every wait
  t.last = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Error texts must not carry a presigned signature or credentials from the URL.
std::string scrub(std::string msg, const std::string& url) {
  auto cut = [&msg](const std::string& secret) {
    if (secret.empty()) return;
    for (std::size_t p; (p = msg.find(secret)) != std::string::npos;) msg.replace(p, secret.size(), "***");
  };
  std::size_t q = url.find('?');
  if (q != std::string::npos) cut(url.substr(q + 1));
  std::size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at != std::string::npos && at > start) cut(url.substr(start, at - start));
  }
  return msg;
}

TransportError::Kind classify(CURLcode code, CURL* easy) {
  using K = TransportError::Kind;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return K::Connect;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connect = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
      return connect == 0 ? K::Connect : K::Timeout;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return K::Tls;
    default:
      return K::Other;
  }
}

bool is_https(const std::string& url) {
  return url.size() >= 8 && iequals(std::string_view(url).substr(0, 8), "https://");
}

long to_ms(double seconds) {
  if (seconds <= 0) return 0;
  return std::max(1L, static_cast<long>(seconds * 1000.0));
}

ClientResponse run(Handles& h, const ClientRequest& req) {
  using K = TransportError::Kind;
  CURL* easy = h.easy;
  curl_easy_reset(easy);
  Transfer t(req);
  t.easy = easy;

  std::shared_ptr<const detail::ExtraRoots> roots;
  if (is_https(req.url)) {
    roots = detail::extra_roots();
    if (roots && !roots->error.empty()) throw TransportError(K::Tls, roots->error);
  }

  // Request body.
  const bool has_file = !req.body_file.empty();
  const bool upload = has_file || !t.body.empty() || req.method == "POST" || req.method == "PUT" ||
                      req.method == "PATCH";
  if (has_file) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(fs_path(req.body_file), ec);
    if (ec) throw TransportError(K::Other, "cannot read " + req.body_file + ": " + ec.message());
    if (req.body_offset > size || (req.body_length && *req.body_length > size - req.body_offset))
      throw TransportError(K::Other, "cannot read " + req.body_file + ": range outside the file");
    t.up_size = req.body_length ? *req.body_length : size - req.body_offset;
    t.in = open_file(req.body_file, "rb");
    // libcurl asks for whole chunks: a stdio buffer would only copy them once more.
    if (t.in) std::setvbuf(t.in, nullptr, _IONBF, 0);
    if (!t.in || !seek_file(t.in, req.body_offset))
      throw TransportError(K::Other, "cannot read " + req.body_file + ": " + std::strerror(errno));
  } else {
    t.up_size = t.body.size();
  }

  // Headers.
  curl_slist* raw = nullptr;
  struct FreeList {
    curl_slist*& l;
    ~FreeList() { curl_slist_free_all(l); }
  } free_list{raw};
  auto add = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(raw, line.c_str());
    if (!n) throw TransportError(K::Other, "out of memory");
    raw = n;
  };
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("invalid request header " + name);
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (upload) add("Expect:");

  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_ms(req.connect_timeout));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, raw);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  // Loopback never goes through a proxy (the single-instance ping, local peers).
  std::string no_proxy = "localhost,127.0.0.1,::1";
  if (const char* env = std::getenv("no_proxy"); env && *env) no_proxy += std::string(",") + env;
  else if (const char* env2 = std::getenv("NO_PROXY"); env2 && *env2) no_proxy += std::string(",") + env2;
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  if (roots) detail::trust_extra_roots(easy, *roots);
  if (!req.out_file.empty()) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kFileChunk);
  if (t.up_size >= static_cast<std::uint64_t>(kFileChunk))
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kFileChunk);

  if (req.head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (req.method != "HEAD") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (upload) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.up_size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    if (req.method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (curl_multi_add_handle(h.multi, easy) != CURLM_OK)
    throw TransportError(K::Other, "libcurl could not start the request");
  const auto stall = std::chrono::milliseconds(to_ms(req.read_timeout));
  bool stalled = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(h.multi, easy);
      throw TransportError(K::Other, curl_multi_strerror(mc));
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(h.multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) result = m->data.result;
      break;
    }
    int wait_ms = 1000;
    if (t.connected && stall.count() > 0) {
      auto idle = Clock::now() - t.last;
      if (idle >= stall) {
        stalled = true;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stall - idle).count() + 1;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
    }
    curl_multi_poll(h.multi, nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(h.multi, easy);

  if (stalled) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "no data moved for %.1f seconds", req.read_timeout);
    throw TransportError(K::Timeout, msg);
  }
  if (t.callback_error) std::rethrow_exception(t.callback_error);
  if (result == CURLE_WRITE_ERROR && !t.file_error.empty()) throw TransportError(K::Other, t.file_error);
  if (t.read_failed) throw TransportError(K::Other, "cannot read " + req.body_file);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.capped)) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(result);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    throw TransportError(classify(result, easy), scrub(msg, req.url));
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  // An empty 2xx body still leaves the promised (empty) file behind.
  if (!req.out_file.empty() && !req.sink && !req.head && status >= 200 && status < 300 && !t.out && !open_out(t))
    throw TransportError(K::Other, t.file_error);
  if (t.out) {
    t.flusher.reset();
    std::FILE* f = t.out;
    t.out = nullptr;
    if (std::fclose(f) != 0)
      throw TransportError(K::Other, "cannot write " + req.out_file + ": " + std::strerror(errno));
  }
  return std::move(t.resp);
}

}  // namespace

std::string ClientResponse::header(const std::string& name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return h.second;
  return "";
}

ClientResponse fetch(const ClientRequest& req) {
  thread_local Handles mine;
  if (!mine.busy) {
    mine.busy = true;
    struct Release {
      Handles& h;
      ~Release() { h.busy = false; }
    } release{mine};
    return run(mine, req);
  }
  Handles nested;
  return run(nested, req);
}

std::string url_encode(std::string_view s, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~' ||
        (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace mw::net
