// The single seam between the agent and the operating system.
//
// Everything the platform decides (processes, drives, the registry, known folders,
// DPAPI, the credential store, opening files, elevation) goes through one `Sys`.
// Production uses sys_default(): the POSIX implementation on Linux and macOS, the
// Windows one on Windows. Tests construct a fake Windows (tests/support) to run the
// Windows algorithms here. Implementations are thread-safe unless a method says so.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mw {

// Which flavour of paths and rules a Sys stands for.
enum class Flavor { Posix, Windows };

// The outcome of a child process that was waited for. Outputs are raw bytes;
// decode them with decode_output() (util/files.h).
struct ProcResult {
  int status = 0;
  std::string out;
  std::string err;
};

// A child process that ran past its time-out (it has been killed).
class ProcTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Registry hives and views used by the agent.
enum class Hive { CurrentUser, LocalMachine };
enum class RegView { Default, View32, View64 };

class Sys {
 public:
  Sys() = default;
  Sys(const Sys&) = delete;
  Sys& operator=(const Sys&) = delete;
  virtual ~Sys() = default;

  virtual Flavor flavor() const = 0;

  // "Windows", "Linux", "Darwin".
  virtual std::string os_name() = 0;
  // "10"/"11" on Windows, the uname release elsewhere.
  virtual std::string os_release() = 0;
  // The network host name and the node name; empty when unknown.
  virtual std::string hostname() = 0;
  virtual std::string nodename() = 0;

  // Environment variable, nullopt when unset.
  virtual std::optional<std::string> getenv(const std::string& name) = 0;
  // The user's home folder (never empty; falls back to "/" or "C:\").
  virtual std::string home_dir() = 0;
  // The process's working directory.
  virtual std::string cwd() = 0;
  // Expands %VAR% references (Windows) or returns the text unchanged (POSIX).
  virtual std::string expand_env(const std::string& text) = 0;

  // Runs `argv` directly (no shell). With `wait`: captures both outputs, waits at most
  // `timeout_s` seconds, kills the child and throws ProcTimeout when that passes.
  // Without `wait`: outputs discarded, returns at once with status 0. Standard input is
  // inherited. Throws std::runtime_error with the system's message when the program
  // cannot be started.
  virtual ProcResult run(const std::vector<std::string>& argv, bool wait = true,
                         double timeout_s = 60) = 0;

  // True when a process with this id exists (a probe that delivers nothing to it).
  virtual bool pid_alive(long pid) = 0;

  // Windows logical-drive bit mask (bit 0 = A:); 0 elsewhere.
  virtual std::uint32_t drive_mask() = 0;
  // Windows drive type of "X:\" (0 unknown, 1 no such root, 2 removable, 3 fixed,
  // 4 network, 5 optical, 6 RAM); nullopt when asking fails and always elsewhere.
  virtual std::optional<int> drive_type(const std::string& root) = 0;

  // A registry value as text (REG_SZ / REG_EXPAND_SZ unexpanded, DWORD in decimal);
  // nullopt when the key or value is missing, and always elsewhere than Windows.
  virtual std::optional<std::string> reg_read(Hive hive, const std::string& key,
                                              const std::string& name,
                                              RegView view = RegView::Default) = 0;
  // Names of the subkeys of a registry key; empty when missing.
  virtual std::vector<std::string> reg_subkeys(Hive hive, const std::string& key,
                                               RegView view = RegView::Default) = 0;

  // DPAPI for the current user (description "Marrowick", no entropy, no user
  // interface). Throw std::runtime_error "DPAPI failed" on any failure, including data
  // protected for another user or on another machine. POSIX: always throws.
  virtual std::string dpapi_protect(const std::string& plain) = 0;
  virtual std::string dpapi_unprotect(const std::string& blob) = 0;

  // The platform's protected credential store (Secret Service on Linux, Keychain on
  // macOS). `name` identifies the item; secret material never goes into attributes.
  // cred_put throws std::runtime_error with a user-facing reason when the store cannot
  // be used (unreachable, locked, time-out). cred_get returns nullopt when the item is
  // missing and throws when the store is unreachable or locked. cred_del ignores
  // missing items. Windows: these throw (DPAPI is used instead).
  virtual void cred_put(const std::string& name, const std::string& secret) = 0;
  virtual std::optional<std::string> cred_get(const std::string& name) = 0;
  virtual void cred_del(const std::string& name) = 0;

  // Opens a file with its default application without waiting. Throws when no opener
  // can be started (on Windows: nothing is associated with the file).
  virtual void open_default(const std::string& path) = 0;

  // Starts `exe` with the parameter text `args` elevated (the shell's "runas" verb,
  // hidden, in the working folder `dir` when not empty) and waits up to `timeout_s`
  // seconds. Returns the child's exit code, or a negative code: minus the system error
  // when the start fails (-1223 the user declined, -5 refused, -2 no such program; -1
  // when the system gave no code), -999 no process handle, -998 the wait timed out
  // (the child keeps running), -997 the wait or the exit code query failed.
  // Elsewhere than Windows: throws std::runtime_error.
  virtual int run_elevated(const std::string& exe, const std::string& args,
                           double timeout_s, const std::string& dir = "") = 0;

  // Windows product type (1 workstation, 2 domain controller, 3 server); 0 elsewhere.
  virtual int product_type() = 0;

  // --- file manager: begin ---
  // The Windows folder as the system reports it (not from the environment, which the
  // user's session may change), e.g. "C:\Windows"; "" elsewhere and when asking fails.
  // The system's own programs (explorer.exe) are started by their full path in it.
  virtual std::string windows_dir() = 0;
  // --- file manager: end ---
  // ---- a child fed on its standard input ----
  // Like run() with waiting, except that the child reads `input` on its standard input,
  // which is closed after the last byte (an empty `input` gives it an empty one at
  // once). `timeout_s` <= 0 waits as long as the child runs. Throws like run().
  virtual ProcResult run_input(const std::vector<std::string>& argv, const std::string& input,
                               double timeout_s = 0) = 0;
  // `utf8` in the system's ANSI code page, as a child that reads text in it expects;
  // nullopt when a character has no form there. The text unchanged where the code
  // page is UTF-8, and always on POSIX.
  virtual std::optional<std::string> to_ansi(const std::string& utf8) = 0;
  // ---- mapping the drive and the elevated repair (Windows) -------------------------
  // Defaults serve systems without drive letters.

  // Maps `letter` ("X:") to `remote` as a temporary connection (not restored at the
  // next logon) with the given credentials, which stay in memory: no command line
  // carries the password. Returns 0, or the system's error number with its text.
  struct MapResult {
    int code = 0;
    std::string text;
  };
  virtual MapResult net_map(const std::string& letter, const std::string& remote,
                            const std::string& user, const std::string& pass);
  // The remote name that a network letter ("X:") is connected to; nullopt when the
  // letter holds no network connection or asking fails.
  virtual std::optional<std::string> net_remote(const std::string& letter);
  // The system folder (System32) as the system reports it, not from the environment,
  // which an unelevated process controls; empty elsewhere than Windows.
  virtual std::string system_dir();
  // Lists the folder (its names are not needed); throws std::runtime_error with the
  // system's text when the folder cannot be read.
  virtual void list_dir(const std::string& path);
  // Makes sure `path` is a folder that only its owner, SYSTEM and the Administrators
  // can reach: created with its parents (the last one with that ACL and no inherited
  // entries) when missing; an existing one is accepted only when it is a real folder
  // (no link or reparse point) owned by the current user, SYSTEM or the
  // Administrators. Throws std::runtime_error otherwise.
  virtual void secure_dir(const std::string& path);
  // Creates the file exclusively (an existing file or link makes it fail) and writes
  // the bytes; throws std::runtime_error with the system's text.
  virtual void write_new(const std::string& path, const std::string& bytes);
  // The running program's own executable.
  virtual std::string self_exe();

  // ---- disks and folders that others could reach ------------------------------------
  // The bytes this process may still write on the disk that holds `path` (an existing
  // file or folder): statvfs's f_bavail on POSIX, GetDiskFreeSpaceExW's caller quota on
  // Windows. nullopt when asking fails.
  virtual std::optional<std::uint64_t> free_space(const std::string& path) = 0;
  // Checks, changing nothing, that an elevated writer may use the folder `path`: it and
  // every folder above it up to `top` (itself or one of its parents) are real folders,
  // not links, junctions or other reparse points, owned by the current user, SYSTEM or
  // the Administrators (POSIX: the current user or root); on Windows no folder above
  // `top` is a reparse point either. Opens each folder without following links, so
  // what is checked is what is there. Throws std::runtime_error naming the first folder
  // that fails. Call it again right before each write: the check holds nothing.
  virtual void check_owned_dir(const std::string& top, const std::string& path) = 0;
};

// The real implementation for the running system; lives for the whole process.
Sys& sys_default();

// Forwards every call to another Sys, so that a test can override just the calls it
// cares about (a home folder, a failing drive query) and keep the rest real.
class SysWrapper : public Sys {
 public:
  explicit SysWrapper(Sys& target) : target_(target) {}
  Sys& target() const { return target_; }

  Flavor flavor() const override { return target_.flavor(); }
  std::string os_name() override { return target_.os_name(); }
  std::string os_release() override { return target_.os_release(); }
  std::string hostname() override { return target_.hostname(); }
  std::string nodename() override { return target_.nodename(); }
  std::optional<std::string> getenv(const std::string& name) override {
    return target_.getenv(name);
  }
  std::string home_dir() override { return target_.home_dir(); }
  std::string cwd() override { return target_.cwd(); }
  std::string expand_env(const std::string& text) override { return target_.expand_env(text); }
  ProcResult run(const std::vector<std::string>& argv, bool wait = true,
                 double timeout_s = 60) override {
    return target_.run(argv, wait, timeout_s);
  }
  bool pid_alive(long pid) override { return target_.pid_alive(pid); }
  std::uint32_t drive_mask() override { return target_.drive_mask(); }
  std::optional<int> drive_type(const std::string& root) override {
    return target_.drive_type(root);
  }
  std::optional<std::string> reg_read(Hive hive, const std::string& key, const std::string& name,
                                      RegView view = RegView::Default) override {
    return target_.reg_read(hive, key, name, view);
  }
  std::vector<std::string> reg_subkeys(Hive hive, const std::string& key,
                                       RegView view = RegView::Default) override {
    return target_.reg_subkeys(hive, key, view);
  }
  std::string dpapi_protect(const std::string& plain) override {
    return target_.dpapi_protect(plain);
  }
  std::string dpapi_unprotect(const std::string& blob) override {
    return target_.dpapi_unprotect(blob);
  }
  void cred_put(const std::string& name, const std::string& secret) override {
    target_.cred_put(name, secret);
  }
  std::optional<std::string> cred_get(const std::string& name) override {
    return target_.cred_get(name);
  }
  void cred_del(const std::string& name) override { target_.cred_del(name); }
  void open_default(const std::string& path) override { target_.open_default(path); }
  int run_elevated(const std::string& exe, const std::string& args, double timeout_s,
                   const std::string& dir = "") override {
    return target_.run_elevated(exe, args, timeout_s, dir);
  }
  int product_type() override { return target_.product_type(); }
  std::string windows_dir() override { return target_.windows_dir(); }
  ProcResult run_input(const std::vector<std::string>& argv, const std::string& input,
                       double timeout_s = 0) override {
    return target_.run_input(argv, input, timeout_s);
  }
  std::optional<std::string> to_ansi(const std::string& utf8) override {
    return target_.to_ansi(utf8);
  }
  MapResult net_map(const std::string& letter, const std::string& remote, const std::string& user,
                    const std::string& pass) override {
    return target_.net_map(letter, remote, user, pass);
  }
  std::optional<std::string> net_remote(const std::string& letter) override {
    return target_.net_remote(letter);
  }
  std::string system_dir() override { return target_.system_dir(); }
  void list_dir(const std::string& path) override { target_.list_dir(path); }
  void secure_dir(const std::string& path) override { target_.secure_dir(path); }
  void write_new(const std::string& path, const std::string& bytes) override {
    target_.write_new(path, bytes);
  }
  std::string self_exe() override { return target_.self_exe(); }
  std::optional<std::uint64_t> free_space(const std::string& path) override {
    return target_.free_space(path);
  }
  void check_owned_dir(const std::string& top, const std::string& path) override {
    target_.check_owned_dir(top, path);
  }

 private:
  Sys& target_;
};

}  // namespace mw
