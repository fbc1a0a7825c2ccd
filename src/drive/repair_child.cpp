// The elevated child of the WebDAV client repair. No step stops the repair: each
// failed step adds its message to the result's errors and the next one runs.
#include <filesystem>
#include <system_error>

#include "drive/repair.h"
#include "drive/repair_files.h"
#include "drive/winclient.h"
#include "util/fspath.h"
#include "util/json.h"
#include "util/text.h"

namespace mw {

namespace {

using winclient::joined;
using winclient::run_tool;
using winclient::tail;
using winclient::tool;

// State of one repair run: the owned top and repair folder that are checked before each write, the
// log path, and the JSON result that each step fills in; repair_child calls the steps in a fixed
// order on one instance.
struct Child {
  Sys& sys;
  std::string top, dir, log;
  Json result;
  // Set once the folder fails its check; nothing is written after that.
  bool lost = false;

  // Asked before every write, since the repair runs for minutes: a folder that another
  // account swaps for a junction meanwhile must not receive an elevated write.
  bool folder_ok() {
    // Once lost, the folder stays lost: no later check can admit it again.
    if (lost) return false;
    try {
      sys.check_owned_dir(top, dir);
    } catch (const std::exception&) {
      // Any exception from the check marks the folder lost for the rest of the run.
      lost = true;
    }
    return !lost;
  }

  void note(const std::string& text) {
    if (folder_ok()) repairfiles::append(log, text);
  }
  // The message always reaches result["errors"], even after the folder is lost; only its log line
  // is skipped.
  void error(const std::string& text) {
    result["errors"].push_back(text);
    note("error: " + text);
  }

  void feature() {
    // With product type 1, DISM is not run and the feature is recorded as BuiltIn.
    if (sys.product_type() == 1) {
      result["feature"] = "BuiltIn";
      note("Windows client uses the built-in MRxDAV driver; DISM feature check skipped");
      return;
    }
    std::string failure;
    auto r = run_tool(sys,
                      {tool(sys, "dism.exe"), "/Online", "/Enable-Feature",
                       "/FeatureName:FS-WebDAV-Redirector", "/All", "/NoRestart"},
                      240, &failure);
    // DISM could not be run or ran past 240 s: result["feature"] stays "" and the step ends.
    if (!r) return error("启用 WebDAV 组件失败：" + failure);
    std::string output = joined(*r);
    note(fmt("dism exit=%d %s", r->status, tail(output, 700).c_str()));
    // Exit 0 means enabled, 3010 means enabled pending a restart and sets result["restart"], and
    // any other code is an error carrying the last 500 characters of output.
    if (r->status == 0) {
      result["feature"] = "Enabled";
    } else if (r->status == 3010) {
      result["feature"] = "EnablePending";
      result["restart"] = true;
    } else {
      error(
          fmt("启用 WebDAV 组件失败（DISM 退出码 %d）：%s", r->status, tail(output, 500).c_str()));
    }
  }

  void registry() {
    // Both values are written as REG_DWORD with /f, overwriting what is there; a failure on one
    // value does not stop the other.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"BasicAuthLevel", "2"},
                                      {"FileSizeLimitInBytes", "4294967295"}}) {
      std::string failure;
      auto r = run_tool(sys,
                        {tool(sys, "reg.exe"), "add", winclient::kParamsKey, "/v", name, "/t",
                         "REG_DWORD", "/d", value, "/f"},
                        30, &failure);
      if (!r)
        error(fmt("写入 %s 失败：%s", name.c_str(), failure.c_str()));
      else if (r->status != 0)
        error(fmt("写入 %s 失败（退出码 %d）：%s", name.c_str(), r->status,
                  tail(joined(*r), 500).c_str()));
    }
    // The value is read back rather than assumed, so result["basic"] is 2 only if the registry
    // shows 2, and 0 when the query fails.
    result["basic"] = winclient::basic_level(sys);
    note(fmt("basic auth level=%ld", result["basic"].get<long>()));
  }

  void start_types() {
    // MRxDAV is set to demand start and WebClient to auto start; a failure on one is reported and
    // the loop goes on to the next.
    for (const auto& [svc, mode] :
         {std::pair<std::string, std::string>{"MRxDAV", "demand"}, {"WebClient", "auto"}}) {
      std::string failure;
      auto r = run_tool(sys, {tool(sys, "sc.exe"), "config", svc, "start=", mode}, 30, &failure);
      if (!r) {
        error(fmt("设置 %s 启动类型失败：%s", svc.c_str(), failure.c_str()));
        continue;
      }
      std::string out = tail(joined(*r), 500);
      note(fmt("sc config %s exit=%d %s", svc.c_str(), r->status, out.c_str()));
      if (r->status != 0)
        error(fmt("设置 %s 启动类型失败（退出码 %d）：%s", svc.c_str(), r->status, out.c_str()));
    }
  }

  void stop_webclient() {
    std::string failure;
    auto r = run_tool(sys, {tool(sys, "sc.exe"), "stop", "WebClient"}, 30, &failure);
    if (r)
      note(fmt("sc stop WebClient exit=%d %s", r->status, tail(joined(*r), 500).c_str()));
    else
      note("sc stop WebClient: " + failure);
    std::string state;
    // Up to 20 looks, 0.5 s apart (about 9.5 s at scale 1); an empty state, from a failed query or
    // unrecognised output, also ends the wait.
    for (int look = 0; look < 20; ++look) {
      if (look) winclient::pause(0.5);
      state = winclient::svc_state(sys, "WebClient");
      if (state == "STOPPED" || state.empty()) break;
    }
    // Only a service still RUNNING asks for a restart; one left in STOP_PENDING after the last
    // look does not.
    if (state == "RUNNING") {
      result["restart"] = true;
      error("WebClient 服务没有停止，注册表设置可能未生效，需要重启电脑");
    }
  }

  // Starts MRxDAV, then WebClient; the start errors of those that did not run.
  std::map<std::string, std::string> start_services() {
    std::map<std::string, std::string> start_error;
    // Each service gets up to 3 attempts, 1 s apart, and each attempt looks at its state up to 16
    // times, 0.4 s apart.
    for (const std::string svc : {"MRxDAV", "WebClient"}) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt) winclient::pause(1.0);
        std::string failure;
        auto r = run_tool(sys, {tool(sys, "sc.exe"), "start", svc}, 45, &failure);
        if (r) {
          std::string out = tail(joined(*r), 500);
          note(fmt("sc start %s exit=%d %s", svc.c_str(), r->status, out.c_str()));
          // A zero exit does not clear an earlier attempt's error; only a RUNNING state clears it.
          if (r->status != 0) start_error[svc] = fmt("退出码 %d：%s", r->status, out.c_str());
        } else {
          start_error[svc] = failure;
          note(fmt("sc start %s: %s", svc.c_str(), failure.c_str()));
        }
        bool running = false;
        for (int look = 0; look < 16 && !running; ++look) {
          if (look) winclient::pause(0.4);
          running = winclient::svc_state(sys, svc) == "RUNNING";
        }
        if (running) {
          // A service found running drops its error even if sc start failed, for instance because
          // it was already running.
          start_error.erase(svc);
          break;
        }
      }
    }
    return start_error;
  }

  // The result is written to out.tmp and then renamed to out; the folder is checked before each
  // write. Any exception, including a failed rename, is logged and leaves out unwritten.
  void write_result(const std::string& out) {
    try {
      std::string tmp = out + ".tmp";
      std::error_code ec;
      // A leftover of an earlier run (never a link: remove() drops the link itself).
      if (!folder_ok()) return;
      std::filesystem::remove(fs_path(tmp), ec);
      sys.write_new(tmp, dump_pretty(result));
      if (!folder_ok()) return;
      std::filesystem::rename(fs_path(tmp), fs_path(out));
    } catch (const std::exception& e) {
      note(std::string("write result failed: ") + e.what());
    }
  }
};

// Keeps what follows the last separator of either kind: "C:\\a\\repair-x.json" gives
// "repair-x.json", and a name with no separator is returned whole.
std::string base_name(const std::string& p) {
  std::size_t cut = p.find_last_of("\\/");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

}  // namespace

int repair_child(const std::string& dir_in, const std::string& out_in, Sys& sys) {
  // Off Windows, nothing is touched and the status is 2.
  if (sys.flavor() != Flavor::Windows) return 2;
  // With no folder given, the default repair folder is used, which may be the data directory's tmp
  // folder.
  std::string dir = dir_in.empty() ? repairfiles::repair_dir(sys) : dir_in;
  try {
    // Refuses a link, a reparse point, or a folder that belongs to someone else:
    // an elevated writer must not be steered into another folder.
    sys.secure_dir(dir);
    sys.check_owned_dir(repairfiles::owned_top(sys, dir), dir);
  } catch (const std::exception&) {
    // A folder that fails either check gets status 2 before any log or result is written.
    return 2;
  }
  std::string out = out_in.empty() ? repairfiles::join(sys, dir, "repair-webdav.json") : out_in;
  // A given output path must carry a result name and lie directly in dir, matching join(dir, name)
  // character for character; a subfolder or a differently cased dir is refused with 2.
  if (!out_in.empty() && (!repairfiles::is_result_name(base_name(out)) ||
                          out != repairfiles::join(sys, dir, base_name(out))))
    return 2;

  // The result starts as not ok with empty fields, so a step that fails early leaves its field at
  // these defaults.
  Child c{sys, repairfiles::owned_top(sys, dir), dir,
          repairfiles::join(sys, dir, "repair-webdav.log"),
          Json{{"ok", false},
               {"feature", ""},
               {"service", ""},
               {"start", ""},
               {"basic", 0},
               {"mrxdav", ""},
               {"restart", false},
               {"errors", Json::array()}}};
  c.note("repair begin dir=" + dir);
  // The steps run in a fixed order: the feature, the registry values, the start types, stopping
  // WebClient and then starting both services.
  c.feature();
  c.registry();
  c.start_types();
  c.stop_webclient();
  std::map<std::string, std::string> start_error = c.start_services();
  // The final states are queried afresh rather than taken from start_services; an empty state is
  // stored as UNKNOWN.
  std::string mrx = winclient::svc_state(sys, "MRxDAV");
  std::string web = winclient::svc_state(sys, "WebClient");
  c.result["mrxdav"] = mrx.empty() ? "UNKNOWN" : mrx;
  c.result["service"] = web.empty() ? "UNKNOWN" : web;
  for (const std::string svc : {"MRxDAV", "WebClient"}) {
    std::string state = c.result[svc == "MRxDAV" ? "mrxdav" : "service"];
    if (state == "RUNNING") continue;
    auto it = start_error.find(svc);
    // A service that is not running is reported with its recorded start error, or with a fixed
    // message when none was recorded.
    c.error(fmt("启动 %s 失败（当前状态 %s）：%s", svc.c_str(), state.c_str(),
                it == start_error.end() ? "没有取得 Windows 错误详情" : it->second.c_str()));
  }
  std::string failure;
  // failure separates a tool that could not run from a start type other than AUTO_START; both are
  // errors.
  std::string start = winclient::start_type(sys, &failure);
  c.result["start"] = start;
  if (!failure.empty())
    c.error("读取 WebClient 启动类型失败：" + failure);
  else if (start != "AUTO_START")
    c.error(fmt("WebClient 启动类型不是自动（%s）", start.empty() ? "未知" : start.c_str()));
  // The same four conditions that win_verify checks.
  bool ok = c.result["service"] == "RUNNING" && c.result["mrxdav"] == "RUNNING" &&
            start == "AUTO_START" && c.result["basic"] == 2;
  c.result["ok"] = ok;
  c.write_result(out);
  c.note(fmt("repair end ok=%s restart=%s service=%s mrxdav=%s start=%s basic=%ld errors=%s",
             ok ? "true" : "false", truthy(c.result["restart"]) ? "true" : "false",
             text_of(c.result["service"]).c_str(), text_of(c.result["mrxdav"]).c_str(),
             start.c_str(), c.result["basic"].get<long>(), dump(c.result["errors"]).c_str()));
  // Exit status: a lost folder gives 2 even when ok; a restart gives 3 even when ok. For example,
  // DISM 3010 with both services running gives 3.
  bool restart = truthy(c.result["restart"]);
  if (c.lost) return 2;
  if (ok && !restart) return 0;
  return restart ? 3 : 2;
}

}  // namespace mw
