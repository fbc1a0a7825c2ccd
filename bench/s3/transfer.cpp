// One S3 transfer with the agent's client, for bench/s3/run.sh:
//   mw_bench_s3 put|get ENDPOINT BUCKET KEY FILE
// Prints "seconds=<wall> maxrss_kib=<peak resident set of this process>", then on a
// second line how the wall time splits over the requests (for multipart: the parts and
// the completion, which is where the server assembles the object).
// Keys S3RVER/S3RVER (s3rver's), region us-east-1, path style.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "s3/s3.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s put|get ENDPOINT BUCKET KEY FILE\n", argv[0]);
    return 2;
  }
  const std::string op = argv[1];
  try {
    std::map<std::string, double> spent;  // request kind -> seconds
    auto timed = [&spent](const mw::net::ClientRequest& r) {
      auto t = std::chrono::steady_clock::now();
      mw::net::ClientResponse out = mw::net::fetch(r);
      std::string kind = r.method;
      if (r.url.find("uploads=") != std::string::npos) kind += "-start";
      else if (r.url.find("partNumber=") != std::string::npos) kind += "-parts";
      else if (r.url.find("uploadId=") != std::string::npos) kind += "-complete";
      spent[kind] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
      return out;
    };
    mw::S3 s3(mw::Json{{"endpoint", argv[2]}, {"bucket", argv[3]}, {"access_key", "S3RVER"},
                       {"secret_key", "S3RVER"}, {"region", "us-east-1"}},
              timed);
    auto t0 = std::chrono::steady_clock::now();
    if (op == "put") {
      s3.put_file(argv[4], argv[5]);
    } else if (op == "get") {
      s3.download(argv[4], argv[5]);
    } else {
      std::fprintf(stderr, "unknown operation %s\n", op.c_str());
      return 2;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("seconds=%.3f maxrss_kib=%ld\n", secs, ru.ru_maxrss);
    for (const auto& [kind, t] : spent) std::printf("  %s %.3fs", kind.c_str(), t);
    std::printf("\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
