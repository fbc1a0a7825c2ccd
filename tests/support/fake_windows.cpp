#include "support/fake_windows.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace mw {

namespace {

// Folds only ASCII letters; bytes of 0x80 and above stay as they are, so UTF-8 names keep their
// bytes.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Registry paths without surrounding separators; "/" is not a separator in the registry.
std::string clean_key(const std::string& key) {
  // Example: "\\Software\\X\\" becomes "Software\\X"; a key made only of backslashes becomes "".
  size_t a = key.find_first_not_of('\\');
  if (a == std::string::npos) return "";
  size_t b = key.find_last_not_of('\\');
  return key.substr(a, b - a + 1);
}

// View32 stores under 1 and View64 under 2; any other view stores under 0, the shared store that
// both read views fall back to.
int view_id(RegView v) {
  switch (v) {
    case RegView::View32:
      return 1;
    case RegView::View64:
      return 2;
    default:
      return 0;
  }
}

// Which stored view a read in `v` sees besides the shared one.
int read_view(RegView v) { return v == RegView::View32 ? 1 : 2; }

const char kBlobMagic[] = "\x01\x00\x00\x00" "FAKEDPAPI";
// sizeof counts the embedded zero bytes too, and the minus one drops only the array's terminator.
constexpr size_t kBlobMagicLen = sizeof(kBlobMagic) - 1;
constexpr unsigned char kBlobMask = 0x5A;

// XOR with a fixed mask, so applying it twice returns the input; protect and unprotect share it.
std::string masked(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ kBlobMask);
  return out;
}

}  // namespace

// Joins argv with single spaces, and this line keys scripted replies, so {"a b"} and {"a","b"}
// match the same script.
std::string FakeWindows::Call::line() const {
  std::string s;
  for (size_t i = 0; i < argv.size(); i++) {
    if (i) s += ' ';
    s += argv[i];
  }
  return s;
}

FakeWindows::FakeWindows() {
  const std::pair<const char*, const char*> preset[] = {
      {"USERPROFILE", "C:\\Users\\u"},
      {"SystemRoot", "C:\\Windows"},
      {"windir", "C:\\Windows"},
      {"ProgramFiles", "C:\\Program Files"},
      {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
      {"ProgramData", "C:\\ProgramData"},
      {"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
      {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"},
      {"TEMP", "C:\\Users\\u\\AppData\\Local\\Temp"},
      {"TMP", "C:\\Users\\u\\AppData\\Local\\Temp"},
      {"USERNAME", "u"},
      {"COMPUTERNAME", "DESKTOP-FAKE"},
  };
  // The map key is the upper-cased name, and the pair keeps the original spelling and the value.
  for (const auto& [k, v] : preset) env_[upper_ascii(k)] = {k, v};
}

// ---- set-up ---------------------------------------------------------------------

void FakeWindows::set_env(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lk(mu_);
  // Replaces any existing variable whose name differs only in case.
  env_[upper_ascii(name)] = {name, value};
}

void FakeWindows::unset_env(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  env_.erase(upper_ascii(name));
}

void FakeWindows::set_home(const std::string& home) {
  std::lock_guard<std::mutex> lk(mu_);
  home_ = home;
  // Keeps getenv("USERPROFILE") in step with home_dir(); set_env on that name later changes only
  // the variable.
  env_["USERPROFILE"] = {"USERPROFILE", home};
}

void FakeWindows::set_cwd(const std::string& cwd) {
  std::lock_guard<std::mutex> lk(mu_);
  cwd_ = cwd;
}

void FakeWindows::set_names(const std::string& hostname, const std::string& nodename) {
  std::lock_guard<std::mutex> lk(mu_);
  hostname_ = hostname;
  nodename_ = nodename;
}

void FakeWindows::set_release(const std::string& release) {
  std::lock_guard<std::mutex> lk(mu_);
  release_ = release;
}

void FakeWindows::set_product_type(int type) {
  std::lock_guard<std::mutex> lk(mu_);
  product_type_ = type;
}

// Callers hold mu_. Example: "A\\B\\C" creates "a", "a\\b" and "a\\b\\c" in the chosen store, so
// reg_subkeys can list each level.
void FakeWindows::ensure_key(Hive hive, const std::string& key, RegView view) {
  std::string k = clean_key(key);
  int h = static_cast<int>(hive), v = view_id(view);
  // Every prefix up to a separator is a key of its own.
  for (size_t pos = 0;; pos++) {
    pos = k.find('\\', pos);
    std::string part = pos == std::string::npos ? k : k.substr(0, pos);
    // operator[] creates a missing key and leaves an existing one, values included, untouched.
    auto& data = reg_[RegId{h, v, lower_ascii(part)}];
    // The first spelling seen for a key is kept; later calls in other cases do not change it.
    if (data.spelling.empty()) data.spelling = part;
    if (pos == std::string::npos) break;
  }
}

// Callers hold mu_; the view's own store is tried before the shared one.
FakeWindows::RegKeyData* FakeWindows::find_key(Hive hive, const std::string& key, RegView view) {
  std::string k = lower_ascii(clean_key(key));
  int h = static_cast<int>(hive);
  for (int v : {read_view(view), 0}) {
    auto it = reg_.find(RegId{h, v, k});
    if (it != reg_.end()) return &it->second;
  }
  return nullptr;
}

void FakeWindows::set_reg(Hive hive, const std::string& key, const std::string& name,
                          const std::string& value, RegView view) {
  std::lock_guard<std::mutex> lk(mu_);
  ensure_key(hive, key, view);
  // The value goes only to this view's store: a View32 value is not seen by View64 reads, while
  // one written to the shared store is seen by both.
  auto& data = reg_[RegId{static_cast<int>(hive), view_id(view), lower_ascii(clean_key(key))}];
  data.values[lower_ascii(name)] = {name, value};
}

void FakeWindows::add_reg_key(Hive hive, const std::string& key, RegView view) {
  std::lock_guard<std::mutex> lk(mu_);
  ensure_key(hive, key, view);
}

void FakeWindows::remove_reg(Hive hive, const std::string& key, const std::string& name,
                             RegView view) {
  std::lock_guard<std::mutex> lk(mu_);
  // Removes only from the exact store named by view, never from the shared fallback.
  auto it = reg_.find(RegId{static_cast<int>(hive), view_id(view), lower_ascii(clean_key(key))});
  if (it != reg_.end()) it->second.values.erase(lower_ascii(name));
}

void FakeWindows::set_drives(const std::string& letters) {
  std::lock_guard<std::mutex> lk(mu_);
  // Replaces the whole mask; bit 0 is A, so "cd" gives bits 2 and 3, 0xC, and non-letters are
  // skipped.
  mask_ = 0;
  for (char c : letters) {
    char u = upper_ascii(std::string(1, c))[0];
    if (u < 'A' || u > 'Z') continue;
    mask_ |= 1u << (u - 'A');
  }
}

void FakeWindows::set_drive_mask(std::uint32_t mask) {
  std::lock_guard<std::mutex> lk(mu_);
  mask_ = mask;
}

void FakeWindows::set_drive_type(const std::string& root, std::optional<int> type) {
  if (root.empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  // Only the first character counts, so "d:\\" and "D" set the same letter; a stored nullopt makes
  // drive_type return nullopt.
  types_[upper_ascii(root.substr(0, 1))[0]] = type;
}

void FakeWindows::script(const std::vector<std::string>& argv, Reply reply) {
  script(argv, std::vector<Reply>{std::move(reply)});
}

void FakeWindows::script(const std::vector<std::string>& argv, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lk(mu_);
  // line() depends only on argv, so the other Call fields here do not matter; an earlier queue for
  // the same line is replaced, and an empty list leaves calls to it failing with kNotFound.
  auto& q = replies_[Call{argv, true, 0, {}}.line()];
  q.assign(replies.begin(), replies.end());
}

void FakeWindows::on_run(std::function<std::optional<Reply>(const Call&)> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  run_hook_ = std::move(hook);
}

void FakeWindows::set_user(const std::string& user) {
  std::lock_guard<std::mutex> lk(mu_);
  user_ = user;
}

void FakeWindows::set_dpapi_fails(bool fails) {
  std::lock_guard<std::mutex> lk(mu_);
  dpapi_fails_ = fails;
}

void FakeWindows::set_open_fails(bool all) {
  std::lock_guard<std::mutex> lk(mu_);
  open_fails_all_ = all;
}

void FakeWindows::set_open_fails_for(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  // Paths are compared as exact strings, and there is no way to remove one again.
  open_fails_.insert(path);
}

void FakeWindows::on_open(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  open_hook_ = std::move(hook);
}

void FakeWindows::set_elevate_result(int code) {
  std::lock_guard<std::mutex> lk(mu_);
  elevate_code_ = code;
}

void FakeWindows::on_elevate(std::function<int(const Elevation&)> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  elevate_hook_ = std::move(hook);
}

void FakeWindows::set_alive(long pid, bool alive) {
  std::lock_guard<std::mutex> lk(mu_);
  if (alive)
    alive_.insert(pid);
  else
    alive_.erase(pid);
}

// ---- records ----------------------------------------------------------------------

std::vector<FakeWindows::Call> FakeWindows::calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return calls_;
}

std::vector<std::string> FakeWindows::command_lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.line());
  return out;
}

std::vector<std::string> FakeWindows::opened() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opened_;
}

std::vector<FakeWindows::Elevation> FakeWindows::elevations() const {
  std::lock_guard<std::mutex> lk(mu_);
  return elevations_;
}

int FakeWindows::dpapi_calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dpapi_calls_;
}

// Clears only what was recorded; settings, scripts and hooks stay.
void FakeWindows::clear_records() {
  std::lock_guard<std::mutex> lk(mu_);
  calls_.clear();
  opened_.clear();
  elevations_.clear();
  dpapi_calls_ = 0;
}

// ---- Sys ------------------------------------------------------------------------

std::string FakeWindows::os_release() {
  std::lock_guard<std::mutex> lk(mu_);
  return release_;
}

std::string FakeWindows::hostname() {
  std::lock_guard<std::mutex> lk(mu_);
  return hostname_;
}

std::string FakeWindows::nodename() {
  std::lock_guard<std::mutex> lk(mu_);
  return nodename_;
}

std::optional<std::string> FakeWindows::getenv(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = env_.find(upper_ascii(name));
  if (it == env_.end()) return std::nullopt;
  return it->second.second;
}

std::string FakeWindows::home_dir() {
  std::lock_guard<std::mutex> lk(mu_);
  return home_;
}

std::string FakeWindows::cwd() {
  std::lock_guard<std::mutex> lk(mu_);
  return cwd_;
}

// %NAME% is replaced when NAME is set and left as it is otherwise, as Windows does.
std::string FakeWindows::expand_env(const std::string& text) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string out;
  size_t i = 0;
  // Example: "%USERNAME%\\x" gives "u\\x" with the preset; for an unset name only its opening '%'
  // is copied and scanning restarts after it, so its closing '%' may open the next pair; "%%"
  // stays "%%".
  while (i < text.size()) {
    size_t a = text.find('%', i);
    if (a == std::string::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, a - i);
    size_t b = text.find('%', a + 1);
    if (b == std::string::npos) {
      out += text.substr(a);
      break;
    }
    auto it = env_.find(upper_ascii(text.substr(a + 1, b - a - 1)));
    // b > a + 1 rules out an empty name between two adjacent '%'.
    if (b > a + 1 && it != env_.end()) {
      out += it->second.second;
      i = b + 1;
    } else {
      out += '%';
      i = a + 1;
    }
  }
  return out;
}

ProcResult FakeWindows::run(const std::vector<std::string>& argv, bool wait, double timeout_s) {
  return answer(Call{argv, wait, timeout_s, std::nullopt});
}

ProcResult FakeWindows::run_input(const std::vector<std::string>& argv, const std::string& input,
                                  double timeout_s) {
  return answer(Call{argv, true, timeout_s, input});
}

void FakeWindows::set_ansi_latin1(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  ansi_latin1_ = on;
}

std::optional<std::string> FakeWindows::to_ansi(const std::string& utf8) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The lock covers only the flag; the conversion reads nothing else of the fake.
    if (!ansi_latin1_) return utf8;
  }
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      // Example: "é" is C3 A9, giving (0x03 << 6) | 0x29 = 0xE9, one byte; a lead byte with
      // nothing after it falls to the else branch.
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      if (cp > 0xFF) return std::nullopt;
      out += static_cast<char>(cp);
      i += 2;
    } else {
      return std::nullopt;  // three bytes and more lie above U+00FF
    }
  }
  return out;
}

ProcResult FakeWindows::answer(const Call& call) {
  const std::vector<std::string>& argv = call.argv;
  const bool wait = call.wait;
  const double timeout_s = call.timeout_s;
  std::function<std::optional<Reply>(const Call&)> hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Recorded before the hook or the lookup, so calls that then throw still show in calls().
    calls_.push_back(call);
    hook = run_hook_;
  }
  std::optional<Reply> reply;
  // A hook that returns nullopt passes the call on to the scripted replies.
  if (hook) reply = hook(call);
  if (!reply) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = replies_.find(call.line());
    if (it == replies_.end() || it->second.empty()) throw std::runtime_error(kNotFound);
    reply = it->second.front();
    // The last reply is never removed and answers every later call: a queue [A, B] gives A, B, B,
    // and so on.
    if (it->second.size() > 1) it->second.pop_front();
  }
  // Checked before wait, so a start error throws for non-waiting runs too.
  if (reply->start_error) throw std::runtime_error(*reply->start_error);
  // A run that does not wait ignores the reply's timeout, status and output.
  if (!wait) return ProcResult{};
  if (reply->timeout) {
    char secs[32];
    // %g prints 30 as "30" and 2.5 as "2.5".
    std::snprintf(secs, sizeof(secs), "%g", timeout_s);
    throw ProcTimeout(std::string("command timed out after ") + secs + " seconds: " +
                      (argv.empty() ? "" : argv[0]));
  }
  // A successful five-argument "...net.exe use Z: /delete /y" clears the letter's remote, so
  // net_remote sees the drive as unmapped; the check on argv[0] is case-insensitive and only at
  // its end.
  if (reply->status == 0 && argv.size() == 5 && argv[1] == "use" && argv[3] == "/delete" &&
      argv[0].size() >= 7 && lower_ascii(argv[0]).rfind("net.exe") == argv[0].size() - 7 &&
      !argv[2].empty()) {
    std::lock_guard<std::mutex> lk(mu_);
    remotes_.erase(upper_ascii(argv[2].substr(0, 1))[0]);
  }
  return ProcResult{reply->status, reply->out, reply->err};
}

bool FakeWindows::pid_alive(long pid) {
  std::lock_guard<std::mutex> lk(mu_);
  // Only pids marked by set_alive count as alive; every other pid reads as ended.
  return alive_.count(pid) > 0;
}

std::uint32_t FakeWindows::drive_mask() {
  std::lock_guard<std::mutex> lk(mu_);
  return mask_;
}

std::optional<int> FakeWindows::drive_type(const std::string& root) {
  std::lock_guard<std::mutex> lk(mu_);
  if (root.size() < 2 || root[1] != ':') return 1;  // not a drive root
  char u = upper_ascii(root.substr(0, 1))[0];
  if (u < 'A' || u > 'Z') return 1;
  // A type set by the test wins, so a mapped network letter can be faked on its own.
  auto it = types_.find(u);
  if (it != types_.end()) return it->second;
  // Example: with mask 0xC, "C:\\" gives 3 and "E:\\" gives 1.
  return (mask_ & (1u << (u - 'A'))) ? 3 : 1;
}

std::optional<std::string> FakeWindows::reg_read(Hive hive, const std::string& key,
                                                 const std::string& name, RegView view) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string k = lower_ascii(clean_key(key));
  int h = static_cast<int>(hive);
  // The view's own value wins over a shared one of the same key.
  for (int v : {read_view(view), 0}) {
    auto it = reg_.find(RegId{h, v, k});
    if (it == reg_.end()) continue;
    auto val = it->second.values.find(lower_ascii(name));
    if (val != it->second.values.end()) return val->second.second;
  }
  return std::nullopt;
}

std::vector<std::string> FakeWindows::reg_subkeys(Hive hive, const std::string& key,
                                                  RegView view) {
  std::lock_guard<std::mutex> lk(mu_);
  // A key missing from both the view's store and the shared one gives an empty list.
  if (!find_key(hive, key, view)) return {};
  std::string prefix = lower_ascii(clean_key(key)) + "\\";
  int h = static_cast<int>(hive);
  std::map<std::string, std::string> children;  // lower name -> spelling, sorted
  for (const auto& [id, data] : reg_) {
    const auto& [ih, iv, path] = id;
    // Entries in the other view's store are skipped; shared ones are kept.
    if (ih != h || (iv != 0 && iv != read_view(view))) continue;
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    // Only direct children: a further separator after the prefix means a deeper key.
    if (path.find('\\', prefix.size()) != std::string::npos) continue;
    // Lowering keeps lengths, so cutting the spelling at the prefix length gives the child's own
    // spelling; emplace keeps one entry per lowered name across both stores, and the map sorts the
    // list by that name.
    children.emplace(path.substr(prefix.size()), data.spelling.substr(prefix.size()));
  }
  std::vector<std::string> out;
  for (const auto& [lowered, spelled] : children) out.push_back(spelled);
  return out;
}

std::string FakeWindows::dpapi_protect(const std::string& plain) {
  std::lock_guard<std::mutex> lk(mu_);
  // Counted before the failure check, so failing calls count too.
  dpapi_calls_++;
  if (dpapi_fails_) throw std::runtime_error("DPAPI failed");
  // Layout: prefix, user, zero byte, a fixed description, zero byte, then the masked text.
  return std::string(kBlobMagic, kBlobMagicLen) + user_ + '\0' + "Marrowick" + '\0' +
         masked(plain);
}

std::string FakeWindows::dpapi_unprotect(const std::string& blob) {
  std::lock_guard<std::mutex> lk(mu_);
  dpapi_calls_++;
  if (dpapi_fails_) throw std::runtime_error("DPAPI failed");
  if (blob.compare(0, kBlobMagicLen, std::string(kBlobMagic, kBlobMagicLen)) != 0)
    throw std::runtime_error("DPAPI failed");
  size_t user_end = blob.find('\0', kBlobMagicLen);
  if (user_end == std::string::npos) throw std::runtime_error("DPAPI failed");
  size_t desc_end = blob.find('\0', user_end + 1);
  if (desc_end == std::string::npos) throw std::runtime_error("DPAPI failed");
  // A blob made while another user was set fails here.
  if (blob.substr(kBlobMagicLen, user_end - kBlobMagicLen) != user_)
    throw std::runtime_error("DPAPI failed");
  return masked(blob.substr(desc_end + 1));
}

// All three credential-store calls always throw.
void FakeWindows::cred_put(const std::string&, const std::string&) {
  throw std::runtime_error("the credential store is not used on Windows");
}

std::optional<std::string> FakeWindows::cred_get(const std::string&) {
  throw std::runtime_error("the credential store is not used on Windows");
}

void FakeWindows::cred_del(const std::string&) {
  throw std::runtime_error("the credential store is not used on Windows");
}

void FakeWindows::open_default(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    hook = open_hook_;
    // With a hook set, the failure settings are ignored and the hook decides.
    if (!hook && (open_fails_all_ || open_fails_.count(path)))
      throw std::runtime_error(
          "[WinError 1155] No application is associated with the specified file for this "
          "operation");
  }
  if (hook) hook(path);
  std::lock_guard<std::mutex> lk(mu_);
  // Recorded only after the hook returns; a throwing hook leaves the path out.
  opened_.push_back(path);
}

int FakeWindows::run_elevated(const std::string& exe, const std::string& args, double timeout_s,
                              const std::string& dir) {
  Elevation e{exe, args, dir, timeout_s};
  std::function<int(const Elevation&)> hook;
  int code;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Recorded before the hook runs; the hook's return value overrides elevate_code_.
    elevations_.push_back(e);
    hook = elevate_hook_;
    code = elevate_code_;
  }
  return hook ? hook(e) : code;
}

int FakeWindows::product_type() {
  std::lock_guard<std::mutex> lk(mu_);
  return product_type_;
}

void FakeWindows::set_windows_dir(const std::string& dir) {
  std::lock_guard<std::mutex> g(mu_);
  windows_dir_ = dir;
}

std::string FakeWindows::windows_dir() {
  std::lock_guard<std::mutex> g(mu_);
  return windows_dir_;
}

// ---- mapping the drive and the elevated repair ----------------------------------

void FakeWindows::on_map(std::function<MapResult(const MapCall&)> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  map_hook_ = std::move(hook);
}

std::vector<FakeWindows::MapCall> FakeWindows::maps() const {
  std::lock_guard<std::mutex> lk(mu_);
  return maps_;
}

void FakeWindows::set_remote(const std::string& letter, std::optional<std::string> remote) {
  if (letter.empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  char u = upper_ascii(letter.substr(0, 1))[0];
  if (remote)
    remotes_[u] = *remote;
  else
    remotes_.erase(u);
}

void FakeWindows::set_system_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(mu_);
  system_dir_ = dir;
}

void FakeWindows::on_list(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  list_hook_ = std::move(hook);
}

void FakeWindows::set_secure_dir_fails(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lk(mu_);
  secure_dir_fails_ = std::move(text);
}

Sys::MapResult FakeWindows::net_map(const std::string& letter, const std::string& remote,
                                    const std::string& user, const std::string& pass) {
  MapCall call{letter, remote, user, pass};
  std::function<MapResult(const MapCall&)> hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    maps_.push_back(call);
    hook = map_hook_;
  }
  // Without a hook a default MapResult is used; set_remote runs after the lock is released, since
  // it locks mu_ itself.
  MapResult r = hook ? hook(call) : MapResult{};
  if (r.code == 0 && !letter.empty()) set_remote(letter, remote);
  return r;
}

std::optional<std::string> FakeWindows::net_remote(const std::string& letter) {
  if (letter.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = remotes_.find(upper_ascii(letter.substr(0, 1))[0]);
  if (it == remotes_.end()) return std::nullopt;
  return it->second;
}

std::string FakeWindows::system_dir() {
  std::lock_guard<std::mutex> lk(mu_);
  return system_dir_;
}

void FakeWindows::list_dir(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    hook = list_hook_;
  }
  if (hook) hook(path);
}

void FakeWindows::secure_dir(const std::string& path) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Throws the set text; otherwise the Sys base version does the work.
    if (secure_dir_fails_) throw std::runtime_error(*secure_dir_fails_);
  }
  Sys::secure_dir(path);
}

void FakeWindows::set_free_space(std::optional<std::uint64_t> bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  free_space_ = bytes;
}

void FakeWindows::set_owner(const std::string& folder, const std::string& owner) {
  std::lock_guard<std::mutex> lk(mu_);
  owners_[folder] = owner;
}

void FakeWindows::set_reparse(const std::string& folder, bool reparse) {
  std::lock_guard<std::mutex> lk(mu_);
  if (reparse)
    reparse_.insert(folder);
  else
    reparse_.erase(folder);
}

// The path is ignored; every folder reports the same set amount.
std::optional<std::uint64_t> FakeWindows::free_space(const std::string&) {
  std::lock_guard<std::mutex> lk(mu_);
  return free_space_;
}

// The folder must exist on the real disk; symlink_status does not follow a link, so a link fails
// the directory check. Ownership and reparse marks come only from set_owner and set_reparse.
void FakeWindows::check_owned_dir(const std::string& top, const std::string& path) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::symlink_status(
      std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (!std::filesystem::is_directory(st)) throw std::runtime_error("not a real folder: " + path);
  std::lock_guard<std::mutex> lk(mu_);
  // below is true when path starts with top as a string.
  bool below = path.rfind(top, 0) == 0;
  // `path`, then each folder above it; those from `top` down must be owned.
  for (std::string folder = path;;) {
    if (reparse_.count(folder)) throw std::runtime_error("not a real folder: " + folder);
    auto it = owners_.find(folder);
    // Example: top "C:\\d", path "C:\\d\\x": "C:\\d\\x" and "C:\\d" are owner-checked, while "C:"
    // is shorter than top and only reparse-checked. When path is not below top, only path itself
    // is owner-checked.
    bool owned = !below ? folder == path : folder.size() >= top.size();
    // A folder with no recorded owner passes, as do the current user, SYSTEM and Administrators.
    if (owned && it != owners_.end() && it->second != user_ && it->second != "SYSTEM" &&
        it->second != "Administrators")
      throw std::runtime_error("folder belongs to another account: " + folder);
    std::size_t cut = folder.find_last_of("\\/");
    // The walk ends at a folder with no separator, such as "C:", or one whose only separator is at
    // the start.
    if (cut == std::string::npos || cut == 0) return;
    folder.resize(cut);
  }
}

}  // namespace mw
