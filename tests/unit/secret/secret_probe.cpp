// Runs secret operations given on the command line and prints one line per operation:
//   protect TEXT        -> "OK <stored>" | "AGENTERR <message>" | "ERR <message>"
//   unprotect STORED    -> "OK <secret>"
//   roundtrip TEXT      -> "OK" when a fresh stored form reads back as TEXT, else "BAD ..."
//   put TIMEOUT_S       -> "OK <ms>" | "ERR <ms> <message>"  (the store, with a deadline)
#include <chrono>
#include <cstdio>
#include <string>

#include "sys/credstore.h"
#include "util/errors.h"
#include "util/secret.h"

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string op = argv[i], arg = argv[i + 1];
    if (op == "protect") {
      try {
        std::printf("OK %s\n", mw::protect(arg).c_str());
      } catch (const mw::AgentError& e) {
        std::printf("AGENTERR %s\n", e.what());
      } catch (const std::exception& e) {
        std::printf("ERR %s\n", e.what());
      }
    } else if (op == "unprotect") {
      std::printf("OK %s\n", mw::unprotect(arg).c_str());
    } else if (op == "roundtrip") {
      try {
        std::string stored = mw::protect(arg);
        bool good = stored.rfind("cred:", 0) == 0 && mw::unprotect(stored) == arg;
        mw::forget(stored);
        std::printf(good ? "OK\n" : "BAD %s\n", stored.c_str());
      } catch (const std::exception& e) {
        std::printf("BAD %s\n", e.what());
      }
    } else if (op == "put") {
      auto t0 = std::chrono::steady_clock::now();
      auto ms = [&] {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count());
      };
      try {
        mw::credstore::put("probe", "value", std::stod(arg));
        std::printf("OK %ld\n", ms());
      } catch (const std::exception& e) {
        std::printf("ERR %ld %s\n", ms(), e.what());
      }
    }
    std::fflush(stdout);
  }
  return 0;
}
