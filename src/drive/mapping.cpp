/*
 * Standalone helpers for mapping the drive to a letter: picking a letter out of a setting or a
 * `net use` listing line, telling whether a remote name points at this server's loopback port and
 * share, turning the mapping tool's output into a message for the user, masking secrets, and
 * running a blocking call under a time limit. No helper keeps state between calls. The one
 * exception is within, whose worker thread shares a heap block with the waiting caller. Parsing is
 * done by hand with ASCII case rules, so non-ASCII bytes pass through unchanged.
 */
#include "drive/mapping.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "util/text.h"

namespace mw::mapping {

namespace {

// One tool error number and the message neterr shows in its place.
struct Known {
  int number;
  const char* message;
};

const Known kKnown[] = {
    {67,
     "Windows 拒绝创建 WebDAV 连接。本次已自动尝试本机账号和免密安全会话；若两种都失败，通常是 "
     "WebClient / MRxDAV "
     "被系统策略、安全软件或代理设置拦截。可重启电脑后重试，并复制诊断查看每种方式的结果。"},
    {85, "盘符已被占用，请在「虚拟磁盘」页换一个盘符，或先卸载原来的网络盘。"},
    {1219, "该盘符已被其他账号连接。请先断开原有连接，再回到麦洛维挂载。"},
    {1244, "当前登录账号无权映射网络驱动器。请用管理员账号安装并启动麦洛维。"},
};

// The segments of a remote name, lower-cased, separators unified, scheme dropped.
std::vector<std::string> segments(const std::string& remote) {
  std::string r = ascii_lower(trim(remote));
  for (char& c : r)
    if (c == '/') c = '\\';
  for (const char* scheme : {"http:", "https:"})
    if (r.rfind(scheme, 0) == 0) r = r.substr(std::string(scheme).size());
  std::vector<std::string> out;
  for (const std::string& s : split(r, '\\'))
    if (!s.empty()) out.push_back(s);
  return out;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The number after "system error" (any case) or "系统错误", an optional colon of
// either width between them; its first 9 digits. Scanned by hand: tool output is no
// place for a pattern matcher that recurses once per character.
std::optional<long> system_error_number(const std::string& text) {
  const std::string low = ascii_lower(text);
  const std::string_view colon = "：";
  for (std::size_t at = 0; at < low.size(); ++at) {
    std::size_t i = at;
    for (std::string_view word : {std::string_view("system error"), std::string_view("系统错误")})
      if (low.compare(at, word.size(), word) == 0) i = at + word.size();
    if (i == at) continue;
    while (i < low.size() && blank(low[i])) ++i;
    if (low.compare(i, 1, ":") == 0) {
      ++i;
    } else if (low.compare(i, colon.size(), colon) == 0) {
      i += colon.size();
    }
    while (i < low.size() && blank(low[i])) ++i;
    // Trace: "System error 85 has occurred." matches at 0, skips the blank, finds no colon and
    // reads 85. A match with no digits after it does not end the scan.
    std::size_t digits = 0;
    while (i + digits < low.size() && low[i + digits] >= '0' && low[i + digits] <= '9') ++digits;
    // Keeping at most nine digits holds the value within a 32-bit long, so stol cannot throw for
    // range.
    if (digits > 0) return std::stol(low.substr(i, std::min<std::size_t>(digits, 9)));
  }
  return std::nullopt;
}

}  // namespace

std::string listed_letter(const std::string& line) {
  // The bound i + 2 < size makes sure line[i + 2] exists before it is read.
  for (std::size_t i = 0; i + 2 < line.size(); ++i) {
    char c = line[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && (i == 0 || !word_char(line[i - 1])) && line[i + 1] == ':' && blank(line[i + 2]))
      return std::string(1, static_cast<char>(c & ~0x20));
  }
  return "";
}

std::string letter_of(const std::string& value) {
  // Example: " z:" gives "Z", and "12" gives "".
  for (char ch : trim(value)) {
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (u >= 'A' && u <= 'Z') return std::string(1, u);
  }
  return "";
}

bool is_ours(const std::string& remote, int port) {
  // Port 0 means there is neither a bound nor a stored port, so no remote name can be claimed.
  if (port <= 0) return false;
  std::vector<std::string> segs = segments(remote);
  if (segs.size() < 2) return false;
  // "127.0.0.1@8080", "127.0.0.1@SSL@8080" (UNC) or "127.0.0.1:8080" (URL).
  std::string host = segs[0], p;
  std::size_t at = host.find_last_of("@:");
  if (at == std::string::npos) return false;
  p = host.substr(at + 1);
  host = host.substr(0, host.find_first_of("@:"));
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (p != std::to_string(port)) return false;
  std::size_t i = 1;
  // An optional DavWWWRoot segment is skipped. Whatever follows "dav", such as a token segment, is
  // not checked.
  if (segs[i] == "davwwwroot") ++i;
  return i < segs.size() && segs[i] == "dav";
}

bool line_is_ours(const std::string& line, int port) {
  std::string l = line;
  for (char& c : l)
    if (c == '\t') c = ' ';
  // Only words that start like a UNC path or a URL are tested, so the status and letter columns
  // are ignored.
  for (const std::string& word : split(l, ' ')) {
    std::string w = ascii_lower(word);
    if ((w.rfind("\\\\", 0) == 0 || w.rfind("http", 0) == 0) && is_ours(word, port)) return true;
  }
  return false;
}

std::string neterr(const std::string& out, const std::string& err, int code) {
  std::string text = trim(trim(err).empty() ? out : err);
  if (std::optional<long> n = system_error_number(text)) {
    for (const Known& k : kKnown)
      if (k.number == *n) return std::string(k.message) + "\nWindows 原始错误：" + text;
    return fmt("Windows 返回错误 %ld：%s", *n, text.c_str());
  }
  // Output that mentions the command itself, such as its usage text, is reported as rejected
  // parameters.
  if (lower(text).find("net use") != std::string::npos)
    return "Windows 拒绝了挂载参数，请重新选择盘符后再试。";
  if (text.empty()) return fmt("挂载失败（%d）", code);
  return text;
}

std::string mask(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    // The search resumes past the inserted "***", so a replacement is never matched again, even
    // for a secret made of '*'.
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3))
      text.replace(at, s.size(), "***");
  }
  return text;
}

std::string one_line(const std::string& text, std::size_t n) {
  std::string t = text;
  for (char& c : t)
    if (c == '\n' || c == '\r') c = ' ';
  return u8cut(t, n);
}

bool within(double seconds, std::function<void()> fn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  // The state lives in a shared_ptr, so a worker that outlives a timed-out wait still writes to
  // live memory.
  auto st = std::make_shared<State>();
  std::thread([st, fn = std::move(fn)] {
    std::exception_ptr e;
    try {
      fn();
    } catch (...) {
      e = std::current_exception();
    }
    std::lock_guard<std::mutex> g(st->mu);
    st->error = e;
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lk(st->mu);
  // The predicate covers spurious wake-ups and a worker that finishes before the wait begins.
  if (!st->cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return st->done; }))
    return false;
  // An exception thrown by fn reaches the caller's thread here.
  if (st->error) std::rethrow_exception(st->error);
  return true;
}

}  // namespace mw::mapping
