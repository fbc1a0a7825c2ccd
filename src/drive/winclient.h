// The Windows WebDAV client as the drive sees it: the system tools it runs, the
// states of the WebClient service and its MRxDAV redirector, the health check that
// mapping and repair share, and the pauses between looks (scaled in tests).
// Private to the drive unit.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "sys/sys.h"
#include "util/files.h"

namespace mw::winclient {

inline constexpr const char* kParamsKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters";

// Sleeps `seconds` times the test scale (1 in production).
void pause(double seconds);
// Production keeps 1; tests set 0 so that every wait and look passes at once.
void set_wait_scale(double scale);
double wait_scale();

// Full path of a tool in the system folder that the system reports ("sc.exe").
std::string tool(Sys& sys, const std::string& exe);

// popen of a tool; nullopt with `failure` set when it cannot be run or times out.
std::optional<PopenResult> run_tool(Sys& sys, const std::vector<std::string>& argv, double timeout,
                                    std::string* failure = nullptr);

// Standard output, a newline and the error output, trimmed.
std::string joined(const PopenResult& r);
// The last `n` characters of a text.
std::string tail(const std::string& text, std::size_t n);

// "RUNNING", "STOPPED", "START_PENDING", "STOP_PENDING", "PAUSED" or "".
std::string svc_state(Sys& sys, const std::string& name = "WebClient");
// "AUTO_START" ... or ""; `failure` is set when sc.exe could not be run.
std::string start_type(Sys& sys, std::string* failure = nullptr);
// BasicAuthLevel from reg.exe query; 0 when absent or the tool fails.
long basic_level(Sys& sys);

struct Health {
  std::string service, mrxdav, start;
  long basic = 0;
  bool ok = false;
};
Health win_verify(Sys& sys);

// Makes MRxDAV and WebClient run; the error text, or "" once both run.
std::string webclient(Sys& sys);

}  // namespace mw::winclient
