// Mapping the drive to a Windows drive letter, and the mounted test. Elsewhere
// than Windows the mount answers how to connect by hand.
#include <algorithm>
#include <filesystem>
#include <memory>

#include "drive/dav.h"
#include "drive/drive.h"
#include "drive/mapping.h"
#include "drive/winclient.h"
#include "util/errors.h"
#include "util/fileio.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace mw {

namespace {

const char* const kManualHint =
    "macOS 可在 Finder「连接服务器」输入该地址；Linux 可用 gio mount dav://…";
const char* const kNoLetter = "没有可用的盘符，请在「虚拟磁盘」页指定一个未被占用的盘符";
const char* const kLetterTaken =
    "盘符已被占用，请在「虚拟磁盘」页换一个盘符，或先卸载原来的网络盘。";

// One way to reach the server: the remote name passed to the mapping call, and the label that
// prefixes that target's failure message.
struct Target {
  std::string remote, label;
};

// Every byte other than ASCII letters, digits and "_.-~" becomes %XX. For example, "a b" becomes
// "a%20b".
std::string pct_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt("%%%02X", c);
  }
  return out;
}

std::string replace_host(std::string s) {
  std::size_t at = s.find("127.0.0.1");
  if (at != std::string::npos) s.replace(at, 9, "localhost");
  return s;
}

// The result gives mount_windows its try order: the plain URL, the same URL with localhost, then
// the UNC path. When a token exists, the same three follow with the token as an extra segment,
// percent-encoded in the URLs and raw in the UNC path.
std::vector<Target> targets(int port, const std::string& token) {
  std::string url = fmt("http://127.0.0.1:%d%s/", port, dav::DAV);
  std::string unc = fmt("\\\\127.0.0.1@%d\\%s", port, "dav");
  std::vector<Target> all = {{url, "本机账号"}, {replace_host(url), "本机账号"}, {unc, "网络路径"}};
  if (!token.empty()) {
    std::string t = url.substr(0, url.size() - 1) + "/" + pct_encode(token) + "/";
    all.push_back({t, "本机安全会话"});
    all.push_back({replace_host(t), "本机安全会话"});
    all.push_back({unc + "\\" + token, "本机安全会话"});
  }
  // Duplicates are dropped and the first occurrence is kept, so the try order is preserved.
  std::vector<Target> out;
  for (const Target& t : all) {
    bool seen = false;
    for (const Target& o : out) seen = seen || o.remote == t.remote;
    if (!seen) out.push_back(t);
  }
  return out;
}

// The size of webdav.log now (0 when missing).
std::uintmax_t logmark() {
  std::error_code ec;
  std::uintmax_t n = std::filesystem::file_size(path({"logs", "webdav.log"}), ec);
  // On an error, such as a missing file, the mark is 0, so lognew later reads the whole file.
  return ec ? 0 : n;
}

// The non-empty lines among the last 8 that webdav.log gained since `mark`.
std::vector<std::string> lognew(std::uintmax_t mark) {
  try {
    std::filesystem::path file = path({"logs", "webdav.log"});
    std::uintmax_t size = std::filesystem::file_size(file);
    // There are no new lines when nothing was added, or when the log has shrunk below the mark.
    if (size <= mark) return {};
    std::FILE* f = open_file(utf8(file), "rb");
    if (!f) return {};
    std::string bytes;
    // If the seek fails, no bytes are read and the result is empty.
    if (seek_file(f, mark)) {
      char buf[8192];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    }
    std::fclose(f);
    std::vector<std::string> lines;
    // Invalid UTF-8 is replaced before splitting so the lines can go into messages, and a trailing
    // CR from CRLF endings is removed.
    for (std::string& l : split(u8replace(bytes), '\n')) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
    std::vector<std::string> out;
    // Only the last eight lines are considered, blank ones counted. Blanks among them are then
    // dropped.
    std::size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
    for (std::size_t i = from; i < lines.size(); ++i)
      if (!trim(lines[i]).empty()) out.push_back(lines[i]);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// Removes the letter's mapping when it is this server's; a letter that holds
// another mapping is left as it is.
void unmap(Sys& sys, const std::string& letter, int port) {
  std::optional<std::string> remote = sys.net_remote(letter + ":");
  // Checking the remote first means a mapping of another server on this letter is never deleted.
  if (!remote || !mapping::is_ours(*remote, port)) return;
  winclient::run_tool(sys, {winclient::tool(sys, "net.exe"), "use", letter + ":", "/delete", "/y"},
                      30);
}

// Removes the mappings of this server that `net use` lists.
void clean(Sys& sys, int port, const std::string& token) {
  auto r = winclient::run_tool(sys, {winclient::tool(sys, "net.exe"), "use"}, 20);
  if (!r) return;
  // Lines from both outputs are scanned.
  for (const std::string& line : split(r->out + "\n" + r->err, '\n')) {
    if (!mapping::line_is_ours(line, port)) continue;
    std::string letter = mapping::listed_letter(line);
    if (letter.empty()) continue;
    // The token is masked because it can appear in a listed remote name.
    log(mapping::mask("dav: cleanup stale " + letter + ": " + u8cut(trim(line), 160), {token}));
    unmap(sys, letter, port);
  }
}

// Lists the root of the mapped letter within 20 seconds; the failure's text, or
// nullopt when it could be listed.
std::optional<std::string> probe(Sys& sys, const std::string& letter) {
  std::string root = letter + ":\\";
  try {
    // The listing runs on its own thread, so one that hangs cannot block the mount. The limit is
    // scaled by winclient::wait_scale.
    if (!mapping::within(20 * winclient::wait_scale(), [&sys, root] { sys.list_dir(root); }))
      return std::string("打开盘符超时");
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

int Drive::our_port() const {
  // The bound port is used first. A stopped drive falls back to drive_port in the configuration,
  // which gives 0 when it is absent or doesn't parse.
  int p = port_.load();
  if (p) return p;
  Json c = host_.cfg();
  auto it = c.find("drive_port");
  if (it == c.end()) return 0;
  return static_cast<int>(parse_int(text_of(*it)).value_or(0));
}

namespace {

std::string stored_letter(const Json& c) {
  auto it = c.find("drive_letter");
  return it == c.end() ? "" : text_of(*it);
}

}  // namespace

bool Drive::letter_is_ours(const std::string& letter) const {
  std::optional<std::string> remote = host_.sys->net_remote(letter + ":");
  return remote && mapping::is_ours(*remote, our_port());
}

Json Drive::need() {
  // Starting here is what lets mount work on a stopped drive. The info returned then describes the
  // running server.
  if (!port_.load()) start();
  return info();
}

bool Drive::mounted() const {
  Sys& sys = *host_.sys;
  if (sys.flavor() != Flavor::Windows) return false;
  try {
    std::string v = stored_letter(host_.cfg());
    // With no stored letter, the letter from free_drive is checked instead.
    std::string letter = mapping::letter_of(trim(v).empty() ? free_drive(sys) : v);
    if (letter.empty()) return false;
    // Only drive type 4 counts as mounted. A missing type counts as 0, and any exception also
    // means not mounted.
    return sys.drive_type(letter + ":\\").value_or(0) == 4;
  } catch (const std::exception&) {
    return false;
  }
}

Json Drive::mount() {
  // The lock also spans need(), so the start triggered here and the auto-mount thread never map
  // the letter at the same time.
  std::lock_guard<std::mutex> g(map_mu_);
  Json i = need();
  if (host_.sys->flavor() != Flavor::Windows)
    return Json{{"manual", true},
                {"url", i["url"]},
                {"user", i["user"]},
                {"pass", i["pass"]},
                {"hint", kManualHint}};
  return mount_windows();
}

void Drive::auto_mount() {
  std::lock_guard<std::mutex> g(map_mu_);
  // The drive may have stopped since this thread began: mapping must not start the server
  // again behind the stop (nor join this very thread from a new start).
  if (!port_.load()) return;
  mount_windows();
}

Json Drive::mount_windows() {
  Sys& sys = *host_.sys;
  // user, pass and token are read from conf() in clear because the mapping call needs them and the
  // masking must know them.
  Json c = conf();
  const std::string user = c["user"].get<std::string>(), pass = c["pass"].get<std::string>(),
                    token = c["token"].get<std::string>();
  const std::string stored = c["letter"].get<std::string>();
  const int port = port_.load();
  // Every message built below goes through this mask, so neither the password nor the token
  // reaches the UI or the log.
  auto hide = [&](const std::string& s) { return mapping::mask(s, {token, pass}); };

  std::vector<std::string> letters;
  // The candidates are the stored letter (or a free one when none is stored), then the current
  // free letter. Blanks and duplicates are removed, so one or two letters are tried.
  for (const std::string& l : {mapping::letter_of(trim(stored).empty() ? free_drive(sys) : stored),
                               mapping::letter_of(free_drive(sys))}) {
    if (!l.empty() && std::find(letters.begin(), letters.end(), l) == letters.end())
      letters.push_back(l);
  }
  if (letters.empty()) throw AgentError(kNoLetter);
  std::vector<Target> all = targets(port, token);

  std::vector<std::string> messages;
  auto add = [&](const std::string& m) {
    std::string h = hide(m);
    if (!h.empty() && std::find(messages.begin(), messages.end(), h) == messages.end())
      messages.push_back(h);
  };
  // There are two full passes. Each pass first collects the WebClient status message and removes
  // stale mappings of this server. A 2.5-second pause follows the first pass.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    add(winclient::webclient(sys));
    clean(sys, port, token);
    for (const std::string& letter : letters) {
      const std::string drive = letter + ":";
      std::optional<std::string> held = sys.net_remote(drive);
      if (held && !mapping::is_ours(*held, port)) {
        // Someone else's mapping: neither removed nor taken.
        add(kLetterTaken);
        log("dav: mount skips " + drive + ", mapped to another server");
        continue;
      }
      // An old mapping of this server on the letter is removed so the new one can take it.
      unmap(sys, letter, port);
      for (const Target& t : all) {
        // The log size is marked so that only lines written during this attempt are attached to
        // its failure.
        std::uintmax_t mark = logmark();
        // Shared with the mapping thread, which may outlive a wait that timed out.
        auto res = std::make_shared<Sys::MapResult>();
        bool ended = false;
        try {
          // The result lives on the heap because the mapping thread may still write it after a
          // timeout. A timeout ends the whole mount with an error, and the remaining targets are
          // not tried.
          ended = mapping::within(60 * winclient::wait_scale(),
                                  [&sys, res, drive, remote = t.remote, user, pass] {
                                    *res = sys.net_map(drive, remote, user, pass);
                                  });
        } catch (const std::exception& e) {
          throw AgentError(mapping::mask(e.what(), {pass, token}));
        }
        if (!ended)
          throw AgentError(
              mapping::mask("映射网络驱动器超时（60 秒）：" + t.remote, {pass, token}));
        const Sys::MapResult& r = *res;
        // A zero code is not enough: the drive root must also list within the probe's limit.
        if (r.code == 0) {
          std::optional<std::string> failed = probe(sys, letter);
          if (!failed) {
            // The letter that worked is saved, and it may be the free letter rather than the
            // stored one.
            host_.update_file([&](Json& f) { f["drive_letter"] = drive; });
            log(hide(fmt("dav: mounted %s -> %s (%s)", drive.c_str(), t.remote.c_str(),
                         t.label.c_str())));
            return info();
          }
          // The message carries the probe's failure, cut to 160, and any webdav.log lines written
          // during this attempt.
          std::string m = t.label + fmt("：已连接但打开失败（%s）",
                                        failed->empty() ? "无返回" : u8cut(*failed, 160).c_str());
          std::vector<std::string> fresh = lognew(mark);
          if (!fresh.empty()) {
            m += "\n";
            for (std::size_t k = 0; k < fresh.size(); ++k) m += (k ? "\n" : "") + fresh[k];
          }
          add(m);
          log(hide(fmt("dav: mount %s %s (%s) connected but unusable -> %s", drive.c_str(),
                       t.remote.c_str(), t.label.c_str(), mapping::one_line(m, 400).c_str())));
        } else {
          // The code is wrapped in the "System error N" phrase so that neterr finds the number and
          // puts a known message, when there is one, ahead of the raw text.
          std::string sys_text = fmt("System error %d has occurred.\n\n%s", r.code, r.text.c_str());
          std::string m =
              t.label + "：" + mapping::neterr("", mapping::mask(sys_text, {pass}), r.code);
          add(m);
          log(hide(fmt("dav: mount attempt %d %s %s (%s) -> %s", attempt, drive.c_str(),
                       t.remote.c_str(), t.label.c_str(), mapping::one_line(m, 300).c_str())));
        }
        // After every failed target the letter is freed again, so the next target maps onto an
        // empty letter.
        unmap(sys, letter, port);
      }
    }
    if (attempt == 1) winclient::pause(2.5);
  }
  std::string all_text;
  // All distinct messages, in the order they were added, become the error, separated by blank
  // lines.
  for (const std::string& m : messages) all_text += (all_text.empty() ? "" : "\n\n") + m;
  throw AgentError(all_text);
}

Json Drive::unmount() {
  Sys& sys = *host_.sys;
  if (sys.flavor() != Flavor::Windows) return info();
  {
    std::lock_guard<std::mutex> g(map_mu_);
    std::string v = stored_letter(host_.cfg());
    // As in mounted, an unset letter falls back to the free letter.
    std::string letter = mapping::letter_of(trim(v).empty() ? free_drive(sys) : v);
    if (!letter.empty()) unmap(sys, letter, our_port());
  }
  // info() runs after map_mu_ has been released.
  return info();
}

void Drive::unmap_own() {
  try {
    Sys& sys = *host_.sys;
    if (sys.flavor() != Flavor::Windows) return;
    std::lock_guard<std::mutex> g(map_mu_);
    // Unlike unmount, there is no free-letter fallback, so with no stored letter nothing is
    // removed. Exceptions are swallowed, so the method never throws.
    std::string letter = mapping::letter_of(stored_letter(host_.cfg()));
    if (!letter.empty()) unmap(sys, letter, our_port());
  } catch (const std::exception&) {
  }
}

}  // namespace mw
