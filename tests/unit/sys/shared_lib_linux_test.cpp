// Libraries opened on first use: what a missing library or function looks like to the
// caller, and loading from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sys/shared_lib.h"

namespace mw {
namespace {

// The message a caller passes on must say which library (and function) is missing.
TEST(SharedLib, WhatCannotBeLoadedIsNamed) {
  struct Case {
    const char* library;
    const char* symbol;
    std::vector<std::string> named;  // each must appear in the error
  };
  const Case cases[] = {
      {"libmw-not-installed.so.7", "anything", {"libmw-not-installed.so.7", "cannot load"}},
      {"libc.so.6", "mw_no_such_function", {"mw_no_such_function", "libc.so.6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    SharedLib lib(c.library);
    try {
      lib.symbol(c.symbol);
      ADD_FAILURE() << "no error";
    } catch (const LibraryError& e) {
      for (const std::string& part : c.named)
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
    // A failure is not remembered as a success: the next call fails the same way.
    EXPECT_THROW(lib.symbol(c.symbol), LibraryError);
  }
}

TEST(SharedLib, FoundFunctionsAreTheLibrarysOwn) {
  SharedLib lib("libc.so.6");
  auto* length = reinterpret_cast<std::size_t (*)(const char*)>(lib.symbol("strlen"));
  EXPECT_EQ(length("麦洛维"), 9u);
  EXPECT_EQ(lib.symbol("strlen"), lib.symbol("strlen"));
}

// The first use may come from several request threads at once; all of them get the
// same function, none an error.
TEST(SharedLib, ManyThreadsLoadOnce) {
  SharedLib lib("libz.so.1");
  std::atomic<int> errors{0};
  std::vector<void*> found(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < found.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        found[i] = lib.symbol("zlibVersion");
      } catch (const LibraryError&) {
        errors++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  ASSERT_NE(found[0], nullptr);
  for (void* p : found) EXPECT_EQ(p, found[0]);
}

}  // namespace
}  // namespace mw
