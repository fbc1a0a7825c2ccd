// What a test needs from outside itself: the private keyring and the peers. Run by hand
// a test whose need is missing is skipped; under scripts/test, which sets
// MW_TEST_STRICT=1, it fails, so that a broken set-up never passes for a green run.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace mw::test {

// True only inside tests/support/keyring.sh with its throw-away, unlocked Secret
// Service. A desktop's own keyring never counts: tests would write into it.
inline bool have_test_keyring() {
  const char* v = std::getenv("MW_TEST_KEYRING");
  return v && std::string_view(v) == "1";
}

inline bool strict_run() {
  const char* v = std::getenv("MW_TEST_STRICT");
  return v && std::string_view(v) == "1";
}

}  // namespace mw::test

// Skips the test (fails it under scripts/test) when `present` is false. Usable in a
// test body or a fixture's SetUp.
#define MW_NEED(present, what)                                               \
  do {                                                                       \
    if (!(present)) {                                                        \
      if (::mw::test::strict_run()) FAIL() << "missing: " << what;           \
      GTEST_SKIP() << "missing: " << what;                                   \
    }                                                                        \
  } while (0)

#define MW_NEED_KEYRING() \
  MW_NEED(::mw::test::have_test_keyring(), "the private Secret Service (tests/support/keyring.sh)")
