/*
 * Wraps the system's sc.exe, reg.exe and net.exe, which it runs from the system folder, and reads
 * service state, start type and BasicAuthLevel by searching their text output. Every wait goes
 * through pause, which multiplies by one shared atomic scale so that tests can make waits instant.
 * win_verify combines the readers into one Health, and webclient starts MRxDAV and then WebClient,
 * polling each until it runs, and uses win_verify to report the state when one does not.
 */
#include "drive/winclient.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "util/log.h"
#include "util/text.h"

namespace mw::winclient {

namespace {

// Atomic because tests may change the scale while other threads are pausing.
std::atomic<double> g_scale{1.0};

// first_of returns the first name in this list that occurs anywhere in the output, not the one
// that occurs first in the text.
const char* const kStates[] = {"RUNNING", "STOPPED", "START_PENDING", "STOP_PENDING", "PAUSED"};
const char* const kStartTypes[] = {"AUTO_START", "DEMAND_START", "DISABLED", "SYSTEM_START",
                                   "BOOT_START"};

template <std::size_t N>
std::string first_of(const std::string& upper_text, const char* const (&names)[N]) {
  for (const char* n : names)
    if (upper_text.find(n) != std::string::npos) return n;
  return "";
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

void pause(double seconds) {
  double s = seconds * g_scale.load();
  // A scale of zero, or any non-positive product, skips the sleep entirely.
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

void set_wait_scale(double scale) { g_scale = scale; }
double wait_scale() { return g_scale.load(); }

std::string tool(Sys& sys, const std::string& exe) {
  std::string dir = sys.system_dir();
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir + "\\" + exe;
}

std::optional<PopenResult> run_tool(Sys& sys, const std::vector<std::string>& argv, double timeout,
                                    std::string* failure) {
  try {
    return popen(argv, true, timeout, sys);
  } catch (const std::exception& e) {
    // Any exception from popen, including a timeout, is turned into nullopt, with its message
    // handed back through failure.
    if (failure) *failure = e.what();
    return std::nullopt;
  }
}

std::string joined(const PopenResult& r) { return trim(r.out + "\n" + r.err); }

std::string tail(const std::string& text, std::size_t n) {
  std::size_t len = u8len(text);
  // A text of n characters or fewer is returned whole.
  if (len <= n) return text;
  // Walk to the start of the (len - n)th code point.
  std::size_t skip = len - n, i = 0;
  while (skip > 0 && i < text.size()) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return text.substr(i);
}

std::string svc_state(Sys& sys, const std::string& name) {
  auto r = run_tool(sys, {tool(sys, "sc.exe"), "query", name}, 15);
  // A tool failure gives "", which callers show as UNKNOWN; so does output that holds none of the
  // known states.
  if (!r) return "";
  return first_of(upper_ascii(r->out + "\n" + r->err), kStates);
}

std::string start_type(Sys& sys, std::string* failure) {
  auto r = run_tool(sys, {tool(sys, "sc.exe"), "qc", "WebClient"}, 15, failure);
  if (!r) return "";
  return first_of(upper_ascii(r->out + "\n" + r->err), kStartTypes);
}

long basic_level(Sys& sys) {
  auto r = run_tool(sys, {tool(sys, "reg.exe"), "query", kParamsKey, "/v", "BasicAuthLevel"}, 15);
  if (!r) return 0;
  // The value follows "REG_DWORD", blanks and "0x"; at most 8 hex digits count.
  const std::string& out = r->out;
  // Each "REG_DWORD" in the output is tried in turn; one counts only when at least one blank and
  // then "0x" follow, as in "REG_DWORD    0x2", which gives 2.
  for (std::size_t at = out.find("REG_DWORD"); at != std::string::npos;
       at = out.find("REG_DWORD", at + 1)) {
    std::size_t i = at + 9, b = i;
    while (i < out.size() && ascii_space(out[i])) ++i;
    if (i == b || out.compare(i, 2, "0x") != 0) continue;
    std::size_t d = i + 2, e = d;
    while (e < out.size() && hex_value(out[e]) >= 0) ++e;
    // More than 8 hex digits are cut to the first 8, so the value fits the 32-bit range that stoul
    // parses here.
    if (e > d)
      return static_cast<long>(
          std::stoul(out.substr(d, std::min<std::size_t>(e - d, 8)), nullptr, 16));
  }
  return 0;
}

Health win_verify(Sys& sys) {
  Health h;
  h.service = svc_state(sys, "WebClient");
  h.mrxdav = svc_state(sys, "MRxDAV");
  if (h.service.empty()) h.service = "UNKNOWN";
  if (h.mrxdav.empty()) h.mrxdav = "UNKNOWN";
  h.start = start_type(sys);
  h.basic = basic_level(sys);
  // Healthy only when both services run, WebClient starts automatically and BasicAuthLevel reads
  // exactly 2.
  h.ok = h.service == "RUNNING" && h.mrxdav == "RUNNING" && h.start == "AUTO_START" && h.basic == 2;
  return h;
}

std::string webclient(Sys& sys) {
  // MRxDAV is started with sc.exe within 30 s, and WebClient with net.exe within 45 s; each is
  // then looked at up to 15 times, 0.4 s apart.
  for (const std::string name : {"MRxDAV", "WebClient"}) {
    std::vector<std::string> argv =
        name == "MRxDAV" ? std::vector<std::string>{tool(sys, "sc.exe"), "start", "MRxDAV"}
                         : std::vector<std::string>{tool(sys, "net.exe"), "start", "WebClient"};
    std::string failure;
    auto r = run_tool(sys, argv, name == "MRxDAV" ? 30 : 45, &failure);
    // The exit code decides nothing: a service that already runs answers with an error.
    int code = r ? r->status : -1;
    std::string output = r ? joined(*r) : failure;
    std::string state;
    for (int look = 0; look < 15; ++look) {
      if (look) pause(0.4);
      state = svc_state(sys, name);
      if (state == "RUNNING") break;
    }
    // The first service that does not reach RUNNING ends the loop with its detail and the current
    // states, so WebClient is not attempted when MRxDAV fails.
    if (state == "RUNNING") continue;
    Health h = win_verify(sys);
    std::string detail = fmt("%s 启动失败（退出码 %d）：%s", name.c_str(), code,
                             output.empty() ? "无命令输出" : tail(output, 500).c_str());
    log("dav: " + detail);
    return detail + fmt("\n现场状态：MRxDAV %s / WebClient %s",
                        h.mrxdav.empty() ? "未知" : h.mrxdav.c_str(),
                        h.service.empty() ? "未知" : h.service.c_str());
  }
  // Reached only when both services were seen running; a 1.2 s pause follows before success is
  // reported.
  pause(1.2);
  return "";
}

}  // namespace mw::winclient
