// A shared library opened the first time one of its functions is wanted.
//
// The agent uses some large libraries (outbound HTTP, the credential store, packing)
// only after its start line; linking them would make every start pay for loading
// their whole dependency trees. Small forwarding files look up each function here.
// shared_lib_posix.cpp (dlopen) and shared_lib_windows.cpp (LoadLibraryW) hold the
// two implementations.
#pragma once
#include <mutex>
#include <stdexcept>
#include <string>

namespace mw {

// A library (or one of its functions) that cannot be loaded. The text names the
// library and says why.
class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SharedLib {
 public:
  // `name` is the file name the system looks for, with its version on POSIX
  // ("libcurl.so.4"), so that only the interface the code was built against is taken.
  explicit SharedLib(std::string name) : name_(std::move(name)) {}
  SharedLib(const SharedLib&) = delete;
  SharedLib& operator=(const SharedLib&) = delete;
  // The library stays loaded for the life of the process: its functions may still be
  // running on other threads when this object goes.
  ~SharedLib() = default;

  const std::string& name() const { return name_; }

  // Loads the library once (other threads wait for the first) and returns the address
  // of `symbol`, looked up in the library and the libraries it depends on. Throws
  // LibraryError when the library cannot be loaded (it is tried again at the next
  // call) or has no such symbol. Thread-safe.
  void* symbol(const char* symbol);

 private:
  void* load();  // the system's handle; throws LibraryError

  std::string name_;
  std::mutex mu_;
  void* handle_ = nullptr;
};

}  // namespace mw

// Inside an anonymous namespace of a forwarding file: `Calls`, one pointer per function
// that LIST names (LIST(X) expands X(function) for each), and `lib()`, which opens
// `soname` and looks every one of them up at its first call, so that no later call can
// fail half-way through an operation for want of a function. A failed load is tried again
// at the next call.
#define MW_SHARED_CALLS(LIST, soname)        \
  struct Calls {                             \
    LIST(MW_SHARED_CALLS_FIELD)              \
  };                                         \
  const Calls& lib() {                       \
    static const Calls calls = [] {          \
      static ::mw::SharedLib shared(soname); \
      Calls c;                               \
      LIST(MW_SHARED_CALLS_LOOK_UP)          \
      return c;                              \
    }();                                     \
    return calls;                            \
  }
#define MW_SHARED_CALLS_FIELD(f) decltype(&::f) f;
#define MW_SHARED_CALLS_LOOK_UP(f) c.f = reinterpret_cast<decltype(c.f)>(shared.symbol(#f));
