#include "scan/scanner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <unordered_set>

#include "scan/exts.h"
#include "scan/folder.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace mw::scan {

namespace {

const std::unordered_set<std::string> SKIP = {
    ".git", ".cache", ".local", "config.msi", "$winreagent", "$recycle.bin", "program files",
    "program files (x86)", "system volume information", "appdata", "library", "windows",
    "perflogs", "recovery", "__pycache__", "programdata", "node_modules"};
const std::unordered_set<std::string> SKIP_POSIX = {"dev", "run", "sys", "proc"};

constexpr auto kReportEvery = std::chrono::milliseconds(800);
// Batches handed to the writer and not yet written; the walk waits beyond this.
constexpr std::size_t kMaxQueued = 2;

// Held for the whole of a scan; see run().
std::mutex& scan_lock() {
  static std::mutex m;
  return m;
}

// The last `n` code points of `s`.
std::string u8tail(const std::string& s, std::size_t n) {
  std::size_t len = u8len(s);
  if (len <= n) return s;
  std::size_t skip = len - n, i = 0;
  while (i < s.size() && skip > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return s.substr(i);
}

std::int64_t whole_or_zero(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) return parse_int(v.get<std::string>()).value_or(0);
  return 0;
}

// One running scan: its counters, the batch, and the link to the service.
//
// The walk hands each full batch to a writer thread, which puts it into the index and
// pushes it to the service in the order received, so reading the disk and writing the
// index overlap. A batch whose put fails stays with the writer and goes out with the
// next one; the walk learns of the failure at its next flush, as if that flush had
// failed.
class Scan {
 public:
  Scan(const Env& env, Job& job, std::unordered_set<std::string> exts, SkipPaths skip)
      : env_(env), job_(job), sys_(*env.sys), exts_(std::move(exts)), skip_(std::move(skip)),
        sep_(sys_.flavor() == Flavor::Windows ? '\\' : '/') {
    writer_ = std::thread([this] { write_loop(); });
  }
  ~Scan() {
    {
      std::lock_guard<std::mutex> g(wmu_);
      closing_ = true;
    }
    wcv_.notify_all();
    writer_.join();
  }

  void start_sync();
  void walk(const Root& root);
  // Hands the batch to the writer. With `force` (the end of the walk) also when empty,
  // then waits until everything is written and throws the last write failure.
  void flush(bool force);
  void finish(const std::vector<Root>& roots);

  Json counters() const {
    return Json{{"dirs", dirs_}, {"files", files_}, {"skip", skip_count_}, {"bytes", bytes_},
                {"server_entries", server_entries_.load()}};
  }
  const std::string& id() const { return id_; }
  const std::string& sync_error() const { return sync_error_; }
  bool synced() const { return sync_started_ && sync_error_.empty(); }
  std::int64_t bad_names() const { return bad_names_; }

 private:
  void folder(const std::string& dir, std::vector<std::string>& next);
  void write_loop();
  // What goes to the index (typed rows: the walk's paths are native already, so the
  // index takes them without another normalisation) and, when syncing, to the service.
  struct Batch {
    std::vector<FileRow> items;
    Json entries;
  };
  void write(Batch b);
  void report(const std::string& dir);
  std::string join(const std::string& dir, const std::string& name) const {
    std::string p = dir;
    if (p.empty() || p.back() != sep_) p += sep_;
    p += name;
    return p;
  }
  const std::string& kind_of(const std::string& e) {
    auto it = kinds_.find(e);
    if (it == kinds_.end()) it = kinds_.emplace(e, kind(e)).first;
    return it->second;
  }
  void sync_failed(const std::string& err) {
    sync_error_ = err;
    sync_on_ = false;
    job_.up(Json{{"message", fmt("本地已索引，服务器同步异常：%s", err.c_str())}});
  }

  const Env& env_;
  Job& job_;
  Sys& sys_;
  const std::unordered_set<std::string> exts_;
  const SkipPaths skip_;
  const char sep_;
  std::unordered_map<std::string, std::string> kinds_;

  std::string id_ = random_hex(12);
  std::atomic<bool> sync_on_{false};
  bool sync_started_ = false;
  std::string sync_error_;

  std::int64_t dirs_ = 0, files_ = 0, skip_count_ = 0, bytes_ = 0;
  std::atomic<std::int64_t> server_entries_{0};
  std::int64_t bad_names_ = 0;
  std::vector<Entry> batch_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_report_;

  // Writer side; the sync fields above are the writer's while it runs (finish() reads
  // them after the final flush has drained the queue).
  std::thread writer_;
  std::mutex wmu_;
  std::condition_variable wcv_;
  std::deque<Batch> queue_;
  bool busy_ = false, closing_ = false;
  std::exception_ptr write_error_;
  Batch retained_;  // a batch whose put failed
};

void Scan::start_sync() {
  std::shared_ptr<remote::Api> client = env_.api ? env_.api() : nullptr;
  if (!client || client->token.empty()) return;
  try {
    Json reply = client->begin();
    std::string sid = reply.is_object() ? text_of(reply.value("sync_id", Json(""))) : "";
    if (!sid.empty()) id_ = sid;
    sync_on_ = sync_started_ = true;
  } catch (const std::exception& e) {
    job_.up(Json{{"message", fmt("本地扫描中；服务器同步暂不可用：%s", e.what())}});
  }
}

void Scan::walk(const Root& root) {
  if (!disk_is_dir()(root.path)) return;
  // Depth first in listing order: a folder's sub-folders are walked one whole subtree
  // after the other, so the stack holds only the siblings still to come.
  std::vector<std::string> stack{root.path};
  std::vector<std::string> next;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    next.clear();
    folder(dir, next);
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(std::move(*it));
  }
}

void Scan::folder(const std::string& dir, std::vector<std::string>& next) {
  if (env_.on_folder) env_.on_folder(dir);
  Folder f(dir);
  if (!f.ok()) return;  // unreadable, or gone since its parent was listed
  std::vector<Listed> listed = f.list();

  // Names that are not UTF-8 cannot travel as JSON text, and a replaced form would
  // name a file that does not exist: they are left out and counted as skipped.
  std::vector<const Listed*> kept_dirs;
  for (const Listed& l : listed) {
    if (l.type == Listed::Type::Other) continue;
    if (!valid_utf8(l.name)) {
      ++skip_count_;
      ++bad_names_;
      continue;
    }
    std::string p = join(dir, l.name);
    if (l.type == Listed::Type::DirLink || skipped_name(l.name, sys_.flavor()) || skip_.blocked(p)) {
      ++skip_count_;
      continue;
    }
    kept_dirs.push_back(&l);
    next.push_back(std::move(p));
  }

  for (std::size_t i = 0; i < kept_dirs.size(); ++i) {
    std::optional<Status> st = f.stat(kept_dirs[i]->name);
    Entry e;
    e.path = next[i];
    e.parent = dir;
    e.name = kept_dirs[i]->name;
    e.is_dir = true;
    e.kind = "dir";
    e.mtime = st ? st->mtime : 0;
    batch_.push_back(std::move(e));
    ++dirs_;
  }

  for (const Listed& l : listed) {
    if (l.type != Listed::Type::Other) continue;
    if (!valid_utf8(l.name)) {
      ++skip_count_;
      ++bad_names_;
      continue;
    }
    std::string x = ext(l.name, sys_);
    if (!exts_.count(x)) {
      ++skip_count_;
      continue;
    }
    std::string p = join(dir, l.name);
    if (skip_.blocked(p)) {
      ++skip_count_;
      continue;
    }
    std::optional<Status> st = f.stat(l.name);
    if (!st || !st->regular) continue;  // vanished, unreadable, or not a plain file
    Entry e;
    e.path = std::move(p);
    e.parent = dir;
    e.name = l.name;
    e.size = st->size;
    e.kind = kind_of(x);
    e.ext = std::move(x);
    e.mtime = st->mtime;
    batch_.push_back(std::move(e));
    ++files_;
    bytes_ += st->size;
  }

  if (batch_.size() >= kBatch) flush(false);
  report(dir);
}

void Scan::report(const std::string& dir) {
  auto t = std::chrono::steady_clock::now();
  if (reported_ && t - last_report_ <= kReportEvery) return;
  job_.up(Json{{"progress", 0},
               {"total", 0},
               {"message", fmt("扫描 %lld 个目录 / %lld 个文件，当前：%s", static_cast<long long>(dirs_),
                               static_cast<long long>(files_), u8tail(dir, 80).c_str())},
               {"result", counters()}});
  reported_ = true;
  last_report_ = t;
}

void Scan::flush(bool force) {
  if (batch_.empty() && !force) return;
  std::unique_lock<std::mutex> lk(wmu_);
  if (force) {
    // The final flush retries whatever is still retained: earlier failures no longer count.
    wcv_.wait(lk, [this] { return queue_.empty() && !busy_; });
    write_error_ = nullptr;
  } else if (write_error_) {
    std::rethrow_exception(std::exchange(write_error_, nullptr));
  }
  lk.unlock();

  Batch b;
  b.items.reserve(batch_.size());
  bool sync = sync_on_;
  b.entries = Json::array();
  for (Entry& e : batch_) {
    // The service's copy is taken first; the row then takes the entry's strings.
    if (sync) b.entries.push_back(e.to_json());
    FileRow r;
    r.path = std::move(e.path);
    r.parent = std::move(e.parent);
    r.name = std::move(e.name);
    r.is_dir = e.is_dir;
    r.size = e.size;
    r.ext = std::move(e.ext);
    r.kind = std::move(e.kind);
    r.mtime = e.mtime;
    r.scan_id = id_;
    b.items.push_back(std::move(r));
  }
  batch_.clear();

  lk.lock();
  wcv_.wait(lk, [this] { return queue_.size() < kMaxQueued; });
  queue_.push_back(std::move(b));
  wcv_.notify_all();
  if (force) {
    wcv_.wait(lk, [this] { return queue_.empty() && !busy_; });
    if (write_error_) std::rethrow_exception(std::exchange(write_error_, nullptr));
  }
  lk.unlock();
  reported_ = true;
  last_report_ = std::chrono::steady_clock::now();
}

void Scan::write_loop() {
  std::unique_lock<std::mutex> lk(wmu_);
  for (;;) {
    wcv_.wait(lk, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;
    Batch b = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    wcv_.notify_all();
    lk.unlock();
    std::exception_ptr err;
    try {
      write(std::move(b));
    } catch (...) {
      err = std::current_exception();
    }
    lk.lock();
    if (err) write_error_ = err;
    busy_ = false;
    wcv_.notify_all();
  }
}

void Scan::write(Batch b) {
  if (!retained_.items.empty()) {
    auto move_all = [](auto& to, auto& from) {
      for (auto& x : from) to.push_back(std::move(x));
    };
    move_all(retained_.items, b.items);
    move_all(retained_.entries, b.entries);
    b = std::move(retained_);
    retained_ = Batch{};
  }
  try {
    env_.db->put_rows(b.items);  // a copy: the batch is kept for a retry when the write fails
  } catch (...) {
    retained_ = std::move(b);
    throw;
  }
  if (!sync_on_ || b.entries.empty()) return;
  try {
    Json reply = env_.api()->push(id_, b.entries);
    if (reply.is_object() && reply.contains("accepted")) server_entries_ += whole_or_zero(reply["accepted"]);
  } catch (const std::exception& e) {
    sync_failed(e.what());
  }
}

void Scan::finish(const std::vector<Root>& roots) {
  if (!sync_on_) return;
  Json list = Json::array();
  for (const Root& r : roots) list.push_back(r.to_json());
  try {
    env_.api()->finish(id_, list);
  } catch (const std::exception& e) {
    sync_failed(e.what());
  }
}

}  // namespace

Json Entry::to_json() const {
  return Json{{"path", path}, {"parent", parent}, {"name", name}, {"is_dir", is_dir},
              {"size", size}, {"ext", ext},       {"kind", kind}, {"mtime", mtime}};
}

bool skipped_name(const std::string& name, Flavor f) {
  if (!name.empty() && name[0] == '.') return true;
  std::string n = lower(name);
  return SKIP.count(n) || (f != Flavor::Windows && SKIP_POSIX.count(n));
}

std::vector<Root> roots(const Env& env, bool full, const Json& opt_roots) {
  return choose_roots(env.config(), full, opt_roots, *env.sys);
}

Json run(const Env& env, Job& job, const Json& opts_in) {
  std::lock_guard<std::mutex> one_at_a_time(scan_lock());
  Json opts = opts_in.is_object() ? opts_in : Json::object();
  Json cfg = env.config();
  Sys& sys = *env.sys;

  std::vector<Root> rs = choose_roots(cfg, truthy(opts.value("full", Json(false))),
                                      opts.value("roots", Json()), sys);
  if (rs.empty()) throw AgentError("没有可扫描的目录，请先添加目录");
  SkipPaths skip(cfg, sys);
  std::erase_if(rs, [&](const Root& r) { return skip.blocked(r.path); });
  if (rs.empty()) throw AgentError("所选目录都在免扫路径中，请先调整设置里的免扫路径");

  Scan scan(env, job, choose_exts(opts.value("exts", Json()), cfg), std::move(skip));
  scan.start_sync();
  for (const Root& r : rs) {
    try {
      scan.walk(r);
    } catch (const std::exception& e) {
      logf("scan root %s: %s", r.path, e.what());
    }
  }
  scan.flush(true);
  scan.finish(rs);
  env.db->done_scan(scan.id());

  Json roots_json = Json::array();
  for (const Root& r : rs) roots_json.push_back(r.to_json());
  std::string sync_error = scan.sync_error();
  env.update_config([&](Json& c) {
    c["last_scan"] = now();
    c["last_roots"] = roots_json;
    c["last_sync_error"] = sync_error;
  });

  Json counters = scan.counters();
  if (scan.bad_names() > 0)
    logf("scan: %lld name(s) not valid UTF-8 left out", static_cast<long long>(scan.bad_names()));
  log("scan done: " + dump_line(counters) + " sync_err=" + sync_error);

  Json result = counters;
  result["roots"] = roots_json;
  result["server_synced"] = scan.synced();
  if (!sync_error.empty()) result["sync_error"] = sync_error;
  return result;
}

std::vector<std::string> backfill_roots(const Json& cfg, Sys& sys, const IsDir& is_dir) {
  std::vector<std::string> out;
  if (!cfg.is_object()) return out;
  Json list = cfg.value("roots", Json());
  if (!list.is_array() || list.empty()) list = cfg.value("last_roots", Json());
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    std::string p;
    if (e.is_object()) p = text_of(e.value("path", Json("")));
    else if (e.is_string()) p = e.get<std::string>();
    if (!p.empty() && is_dir(native(p, sys))) out.push_back(p);
  }
  return out;
}

}  // namespace mw::scan
