// A scriptable Windows for tests: a Sys of the Windows flavour whose environment,
// registry, drives, child processes, DPAPI, shell "open" and elevated starts are set
// up by the test and recorded, so the Windows rules run on Linux.
//
// Typical use:
//   FakeWindows win;                          // C: fixed, home C:\Users\u, Windows 10
//   win.set_drives("CDZ");                    // C:, D:, Z: present
//   win.script({"net", "use"}, {0, "New connections...", ""});
//   win.set_reg(Hive::CurrentUser, "Software\\X", "Name", "value");
//   ... code under test with `win` as its Sys ...
//   EXPECT_EQ(win.calls()[0].argv, ...);
//
// Every method is thread-safe. Hooks (on_run, on_elevate, on_open) are called without
// the fake's lock held, so they may call back into the fake.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sys/sys.h"

namespace mw {

class FakeWindows : public mw::Sys {
 public:
  // The outcome of one scripted child process.
  struct Reply {
    int status = 0;
    std::string out;  // raw bytes, as the child would print them (GBK is fine)
    std::string err;
    // When set, run() throws std::runtime_error with this text instead (the program
    // cannot be started).
    std::optional<std::string> start_error;
    // When true, run() throws ProcTimeout (the child ran past its time-out).
    bool timeout = false;

    Reply() = default;
    Reply(int s, std::string o = "", std::string e = "")
        : status(s), out(std::move(o)), err(std::move(e)) {}
    static Reply fails_to_start(std::string msg) {
      Reply r;
      r.start_error = std::move(msg);
      return r;
    }
    static Reply times_out() {
      Reply r;
      r.timeout = true;
      return r;
    }
  };

  // One call of run(), as received.
  struct Call {
    std::vector<std::string> argv;
    bool wait = true;
    double timeout_s = 0;
    // What the child got on its standard input (run_input); nullopt when it inherited
    // ours (run).
    std::optional<std::string> input;
    std::string line() const;  // argv joined by single blanks
  };

  // One call of run_elevated(), as received.
  struct Elevation {
    std::string exe;
    std::string args;
    std::string dir;
    double timeout_s = 0;
  };

  // The text run() throws for a command line nobody scripted, as Windows reports a
  // program it cannot find.
  static constexpr const char* kNotFound = "[WinError 2] The system cannot find the file specified";

  FakeWindows();

  // ---- set-up (all optional) ----------------------------------------------------
  // Environment variables; names are case-insensitive as on Windows. Preset:
  // USERPROFILE, SystemRoot, windir, ProgramFiles, ProgramFiles(x86), ProgramData,
  // APPDATA, LOCALAPPDATA, TEMP, TMP, USERNAME, COMPUTERNAME.
  void set_env(const std::string& name, const std::string& value);
  void unset_env(const std::string& name);
  void set_home(const std::string& home);  // also USERPROFILE
  void set_cwd(const std::string& cwd);
  void set_names(const std::string& hostname, const std::string& nodename);
  void set_release(const std::string& release);  // "10" by default
  void set_product_type(int type);                // 1 (workstation) by default

  // Registry values, keys compared without letter case. A value set with
  // RegView::Default is seen in every view; one set with View32 or View64 only in that
  // view (a Default read looks in the 64-bit view, as a 64-bit process does). Setting
  // a value creates its key and all parent keys, which then list as subkeys.
  void set_reg(Hive hive, const std::string& key, const std::string& name,
               const std::string& value, RegView view = RegView::Default);
  void add_reg_key(Hive hive, const std::string& key, RegView view = RegView::Default);
  void remove_reg(Hive hive, const std::string& key, const std::string& name,
                  RegView view = RegView::Default);

  // Logical drives by letter ("CDZ"). A drive's type is the one set with
  // set_drive_type, else 3 (fixed) for a letter in the mask and 1 (no such root) for
  // one outside it.
  void set_drives(const std::string& letters);
  void set_drive_mask(std::uint32_t mask);
  // Type of a root "X:\" (the letter's case does not matter); nullopt makes asking fail.
  void set_drive_type(const std::string& root, std::optional<int> type);

  // Child processes. A reply scripted for a command line (argv joined by blanks) is
  // used by every later call of that line; several replies for one line are used in
  // turn, the last one repeating. A line nobody scripted fails to start (kNotFound).
  void script(const std::vector<std::string>& argv, Reply reply);
  void script(const std::vector<std::string>& argv, std::vector<Reply> replies);
  // Consulted before the scripted replies; returning nullopt falls through to them.
  void on_run(std::function<std::optional<Reply>(const Call&)> hook);

  // DPAPI: blobs belong to the current user id ("u" by default); a blob made for
  // another user or not made by this fake fails with "DPAPI failed", like Windows.
  void set_user(const std::string& user);
  void set_dpapi_fails(bool fails);

  // Shell "open": recorded; fails (no associated application) for the given paths or
  // for every path; a hook may decide instead (throwing to fail).
  void set_open_fails(bool all);
  void set_open_fails_for(const std::string& path);
  void on_open(std::function<void(const std::string&)> hook);

  // Elevated starts answer `code` (0 by default) unless the hook decides.
  void set_elevate_result(int code);
  void on_elevate(std::function<int(const Elevation&)> hook);

  // ---- what happened --------------------------------------------------------------
  std::vector<Call> calls() const;
  std::vector<std::string> command_lines() const;  // each call's line()
  std::vector<std::string> opened() const;
  std::vector<Elevation> elevations() const;
  int dpapi_calls() const;  // protect and unprotect together
  void clear_records();

  // ---- Sys ------------------------------------------------------------------------
  Flavor flavor() const override { return Flavor::Windows; }
  std::string os_name() override { return "Windows"; }
  std::string os_release() override;
  std::string hostname() override;
  std::string nodename() override;
  std::optional<std::string> getenv(const std::string& name) override;
  std::string home_dir() override;
  std::string cwd() override;
  std::string expand_env(const std::string& text) override;
  ProcResult run(const std::vector<std::string>& argv, bool wait = true,
                 double timeout_s = 60) override;
  bool pid_alive(long pid) override;
  std::uint32_t drive_mask() override;
  std::optional<int> drive_type(const std::string& root) override;
  std::optional<std::string> reg_read(Hive hive, const std::string& key, const std::string& name,
                                      RegView view = RegView::Default) override;
  std::vector<std::string> reg_subkeys(Hive hive, const std::string& key,
                                       RegView view = RegView::Default) override;
  std::string dpapi_protect(const std::string& plain) override;
  std::string dpapi_unprotect(const std::string& blob) override;
  void cred_put(const std::string& name, const std::string& secret) override;
  std::optional<std::string> cred_get(const std::string& name) override;
  void cred_del(const std::string& name) override;
  void open_default(const std::string& path) override;
  int run_elevated(const std::string& exe, const std::string& args, double timeout_s,
                   const std::string& dir = "") override;
  int product_type() override;
  ProcResult run_input(const std::vector<std::string>& argv, const std::string& input,
                       double timeout_s = 0) override;
  // The ANSI code page is UTF-8 unless set_ansi_latin1(): then every character up to
  // U+00FF is one byte, as in code page 1252, and any other has no form.
  std::optional<std::string> to_ansi(const std::string& utf8) override;
  void set_ansi_latin1(bool on);

  // Processes the fake reports as running (none by default).
  void set_alive(long pid, bool alive);

  // --- file manager: begin ---
  // The folder windows_dir() reports ("C:\\Windows" by default; "" makes asking fail).
  void set_windows_dir(const std::string& dir);
  std::string windows_dir() override;
  // --- file manager: end ---
  // ---- mapping the drive and the elevated repair ----------------------------------
  // net_map: succeeds unless the hook answers otherwise; a success connects the letter
  // to the remote (see net_remote), and a "net.exe use X: /delete /y" that ends with 0
  // disconnects it again.
  struct MapCall {
    std::string letter, remote, user, pass;
  };
  void on_map(std::function<MapResult(const MapCall&)> hook);
  std::vector<MapCall> maps() const;
  // What a letter is connected to (nullopt: nothing).
  void set_remote(const std::string& letter, std::optional<std::string> remote);
  void set_system_dir(const std::string& dir);  // "C:\Windows\System32" by default
  // list_dir: succeeds unless the hook throws (it may also sleep).
  void on_list(std::function<void(const std::string&)> hook);
  // secure_dir works on the real file system (tests give it real folders) unless this
  // makes it fail with the text.
  void set_secure_dir_fails(std::optional<std::string> text);

  MapResult net_map(const std::string& letter, const std::string& remote, const std::string& user,
                    const std::string& pass) override;
  std::optional<std::string> net_remote(const std::string& letter) override;
  std::string system_dir() override;
  void list_dir(const std::string& path) override;
  void secure_dir(const std::string& path) override;
  // The program's own executable: "C:\Program Files\Marrowick\marrowick.exe".
  std::string self_exe() override { return "C:\\Program Files\\Marrowick\\marrowick.exe"; }

  // ---- disks and folders ----------------------------------------------------------
  // free_space answers this for every path (nullopt: asking fails, the default).
  void set_free_space(std::optional<std::uint64_t> bytes);
  // Folders as check_owned_dir sees them, by the exact path text the code passes:
  // the owner's name ("u" is the current user; "SYSTEM" and "Administrators" are
  // trusted too; any other name is another account; unset: the current user), and
  // whether the entry is a junction or another reparse point. The last folder of a
  // checked path must also be a real folder on the real file system.
  void set_owner(const std::string& folder, const std::string& owner);
  void set_reparse(const std::string& folder, bool reparse);
  std::optional<std::uint64_t> free_space(const std::string& path) override;
  void check_owned_dir(const std::string& top, const std::string& path) override;

 private:
  // Registry keys are stored by (hive, view, lower-cased path); the original spelling
  // is kept for listing.
  struct RegKeyData {
    std::string spelling;
    std::map<std::string, std::pair<std::string, std::string>> values;  // lower name -> (name, value)
  };
  using RegId = std::tuple<int, int, std::string>;
  ProcResult answer(const Call& call);
  RegKeyData* find_key(Hive hive, const std::string& key, RegView view);
  void ensure_key(Hive hive, const std::string& key, RegView view);

  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> env_;  // upper name -> (name, value)
  std::string home_ = "C:\\Users\\u";
  std::string cwd_ = "C:\\Users\\u";
  std::string hostname_ = "DESKTOP-FAKE";
  std::string nodename_ = "DESKTOP-FAKE";
  std::string release_ = "10";
  int product_type_ = 1;
  std::map<RegId, RegKeyData> reg_;
  std::uint32_t mask_ = 1u << 2;
  std::map<char, std::optional<int>> types_;
  std::map<std::string, std::deque<Reply>> replies_;
  std::function<std::optional<Reply>(const Call&)> run_hook_;
  std::vector<Call> calls_;
  std::string user_ = "u";
  bool dpapi_fails_ = false;
  int dpapi_calls_ = 0;
  bool open_fails_all_ = false;
  std::set<std::string> open_fails_;
  std::function<void(const std::string&)> open_hook_;
  std::vector<std::string> opened_;
  int elevate_code_ = 0;
  std::function<int(const Elevation&)> elevate_hook_;
  std::vector<Elevation> elevations_;
  std::set<long> alive_;
  std::string windows_dir_ = "C:\\Windows";
  bool ansi_latin1_ = false;
  // mapping and repair
  std::function<MapResult(const MapCall&)> map_hook_;
  std::vector<MapCall> maps_;
  std::map<char, std::string> remotes_;
  std::string system_dir_ = "C:\\Windows\\System32";
  std::function<void(const std::string&)> list_hook_;
  std::optional<std::string> secure_dir_fails_;
  std::optional<std::uint64_t> free_space_;
  std::map<std::string, std::string> owners_;
  std::set<std::string> reparse_;
};

}  // namespace mw

// Tests name it with or without the namespace.
using mw::FakeWindows;
