// Runs one share-pack build or one self-usage measurement and prints its
// figures, for bench/pack/run.sh to compare with reference tools in the same
// run.
//   pack_bench pack OUT_DIR PATH...   -> the build result as JSON, plus
//   "seconds" pack_bench usage                  -> the usage of MW_HOME, plus
//   "seconds"
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "housekeeping/housekeeping.h"
#include "pack/pack.h"
#include "util/json.h"
#include "util/locale.h"

int main(int argc, char** argv) {
  mw::use_utf8_locale();
  if (argc < 2) return 2;
  std::string what = argv[1];
  auto t0 = std::chrono::steady_clock::now();
  mw::Json out;
  if (what == "pack" && argc >= 4) {
    mw::pack::Options o;
    o.out = argv[2];
    std::vector<std::string> paths(argv + 3, argv + argc);
    out = mw::pack::build(paths, o).to_json();
  } else if (what == "usage") {
    out = mw::housekeeping::usage();
  } else {
    return 2;
  }
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  out["seconds"] = d.count();
  std::printf("%s\n", mw::dump(out).c_str());
  return 0;
}
