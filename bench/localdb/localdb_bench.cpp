// Index benchmarks. Each figure is printed beside a reference measured in the same
// run on the same machine, because these machines are noisy:
//   put          100 000 scan entries in batches of 400, against plain SQLite inserts
//                of the same rows (prepared statement, one transaction per batch);
//   search       on an index of 1 000 000 rows, each query against the plain LIKE scan
//                that it replaces (counters ref_ms and ratio);
//   find         on the same index, against one plain scan of the table;
//   kids         of a folder with 10 000 children.
// Run a Release build: localdb_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "localdb/db.h"
#include "util/files.h"

namespace fs = std::filesystem;
using mw::DB;
using mw::Json;

namespace {

constexpr int kPutRows = 100000;
constexpr int kBatch = 400;
constexpr int kBigRows = 1000000;
constexpr int kKids = 10000;

const char* kExts[] = {".pdf", ".mp4", ".txt", ".jpg", ".docx", ".zip", ".mp3", ".csv"};

mw::DBOptions options() {
  mw::DBOptions o;
  o.protect = [](const std::string& s) { return s; };  // keys play no part here
  o.unprotect = [](const std::string& s) { return s; };
  return o;
}

fs::path scratch(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / "mw-localdb-bench";
  fs::create_directories(dir);
  fs::path f = dir / name;
  for (const char* side : {"", "-wal", "-shm"}) fs::remove(f.string() + side);
  return f;
}

// One scan entry as the scanner writes it.
Json entry(const std::string& folder, int i) {
  std::string ext = kExts[i % 8];
  std::string name = "file " + std::to_string(i) + ext;
  return Json{{"path", folder + "/" + name}, {"parent", folder}, {"name", name},
              {"is_dir", false}, {"size", 1000 + i},   {"ext", ext},
              {"kind", mw::kind(ext)}, {"mtime", 1700000000 + i}, {"scan_id", "bench"}};
}

std::vector<std::vector<Json>> batches(int rows, int per_folder) {
  std::vector<std::vector<Json>> out;
  for (int i = 0; i < rows; i += kBatch) {
    std::vector<Json> b;
    for (int j = i; j < std::min(rows, i + kBatch); ++j)
      b.push_back(entry("/data/d" + std::to_string(j / per_folder), j));
    out.push_back(std::move(b));
  }
  return out;
}

void BM_put(benchmark::State& st) {
  auto data = batches(kPutRows, 1000);
  for (auto _ : st) {
    st.PauseTiming();
    auto db = std::make_unique<DB>(scratch("put.db"), options());
    st.ResumeTiming();
    for (const auto& b : data) db->put(b);
  }
  st.counters["rows/s"] = benchmark::Counter(double(kPutRows) * st.iterations(),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_put)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Reference: the same rows written with the bare SQLite API and the same settings.
void BM_put_reference(benchmark::State& st) {
  auto data = batches(kPutRows, 1000);
  for (auto _ : st) {
    st.PauseTiming();
    fs::path f = scratch("raw.db");
    { DB make(f, options()); }
    sqlite3* h = nullptr;
    sqlite3_open(f.string().c_str(), &h);
    sqlite3_exec(h, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO files (pkey, path, parent, name, is_dir, size, ext, kind, "
                       "scan_id, mtime, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &s, nullptr);
    st.ResumeTiming();
    for (const auto& b : data) {
      sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
      for (const auto& e : b) {
        const std::string& p = e["path"].get_ref<const std::string&>();
        sqlite3_reset(s);
        sqlite3_bind_text(s, 1, p.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, p.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, e["parent"].get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 4, e["name"].get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 5, 0);
        sqlite3_bind_int64(s, 6, e["size"].get<std::int64_t>());
        sqlite3_bind_text(s, 7, e["ext"].get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 8, e["kind"].get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 9, "bench", -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 10, e["mtime"].get<std::int64_t>());
        sqlite3_bind_int64(s, 11, 1700000000);
        sqlite3_step(s);
      }
      sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    }
    st.PauseTiming();
    sqlite3_finalize(s);
    sqlite3_close(h);
    st.ResumeTiming();
  }
  st.counters["rows/s"] = benchmark::Counter(double(kPutRows) * st.iterations(),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_put_reference)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The large index, built once: 1 000 000 files in folders of 1000, one folder of
// 10 000 files, every tenth file migrated to one of two providers.
DB& big() {
  static std::unique_ptr<DB> db = [] {
    auto d = std::make_unique<DB>(scratch("big.db"), options());
    for (const auto& b : batches(kBigRows - kKids, 1000)) d->put(b);
    std::vector<Json> kids;
    for (int i = 0; i < kKids; ++i) {
      kids.push_back(entry("/data/big", kBigRows + i));
      if (kids.size() == kBatch) d->put(kids), kids.clear();
    }
    d->put(kids);
    std::vector<mw::DB::Args> cloud;
    for (int i = 0; i < kBigRows - kKids; i += 10)
      cloud.push_back({std::string("pv") + char('1' + i % 2), "k" + std::to_string(i),
                       "/data/d" + std::to_string(i / 1000) + "/file " + std::to_string(i) +
                           kExts[i % 8]});
    d->many("UPDATE files SET provider_id = ?, object_key = ?, archived = 1 WHERE pkey = ?", cloud);
    // The search index's copy is refreshed in the background in the agent; here it is
    // brought up to date once, and the time it took is printed.
    auto t0 = std::chrono::steady_clock::now();
    while (!d->refresh_search(20000)) {
    }
    std::fprintf(stderr, "search index of %d rows refreshed in %.1f s\n", kBigRows,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return d;
  }();
  return *db;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The search as it was before the search index: one LIKE scan over the whole table.
double plain_search_ms(DB& db, const std::string& q) {
  std::string esc;
  for (char c : q) {
    if (c == '\\' || c == '%' || c == '_') esc.push_back('\\');
    esc.push_back(c);
  }
  std::vector<double> t;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        db.q("SELECT * FROM files WHERE is_dir = 0 AND (name LIKE ?1 ESCAPE '\\' OR path LIKE ?1 "
             "ESCAPE '\\') ORDER BY name COLLATE NOCASE LIMIT 80",
             {"%" + esc + "%"}));
    t.push_back(ms_since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[1];
}

// Each search is timed next to the plain scan it replaces (ref_ms, the median of three
// runs in the same process); ratio = search / plain scan.
void BM_search(benchmark::State& st, const std::string& q) {
  DB& db = big();
  std::size_t n = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) n = db.search(q).size();
  double ms = ms_since(t0) / double(st.iterations());
  double ref = plain_search_ms(db, q);
  st.counters["rows"] = double(n);
  st.counters["ref_ms"] = ref;
  st.counters["ratio"] = ms / ref;
}
BENCHMARK_CAPTURE(BM_search, rare, std::string("file 123456."))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search, absent, std::string("50%_report"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search, common, std::string(".pdf"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search, folder, std::string("/d123/"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search, some, std::string("e 4242"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search, upper, std::string("FILE 99999"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search, chinese_absent, std::string("合同书"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search, one_char, std::string("7"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search, two_chars, std::string("99"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search, two_chars_rare, std::string("zq"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search, chinese_two, std::string("合同"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search, chinese_one, std::string("报"))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_find(benchmark::State& st, const std::string& kind, const std::string& status) {
  DB& db = big();
  std::size_t n = 0;
  for (auto _ : st) n = db.find(kind, status, "", 500).size();
  st.counters["rows"] = double(n);
}
BENCHMARK_CAPTURE(BM_find, any, std::string(""), std::string(""))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_find, pdf_cloud, std::string("pdf"), std::string("cloud"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_find, video_local, std::string("video"), std::string("local"))->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: one plain pass over every row of the same table.
void BM_scan_reference(benchmark::State& st) {
  DB& db = big();
  for (auto _ : st) benchmark::DoNotOptimize(db.one("SELECT sum(length(name)) AS n FROM files"));
}
BENCHMARK(BM_scan_reference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_kids(benchmark::State& st) {
  DB& db = big();
  std::size_t n = 0;
  for (auto _ : st) n = db.kids("/data/big").size();
  st.counters["rows"] = double(n);
}
BENCHMARK(BM_kids)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_counts(benchmark::State& st) {
  DB& db = big();
  for (auto _ : st) benchmark::DoNotOptimize(db.counts());
}
BENCHMARK(BM_counts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
