// The parent of the WebDAV client repair: one elevated start of the program
// itself, then its result file, the system's own health check and a message that
// names what went wrong.
#include <atomic>
#include <filesystem>
#include <system_error>

#include "drive/drive.h"
#include "drive/repair_files.h"
#include "drive/winclient.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/fileio.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/log.h"
#include "util/text.h"

namespace mw {

namespace {

const char* const kRestart =
    "WebDAV 组件已启用，但 Windows 需要重启后才会生效。请重启电脑，再打开麦洛维点击“挂载为网络盘”";

std::string field(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? "" : text_of(*it);
}

// Accepts either a JSON number or numeric text. An absent or unparsable value gives 0, which
// repair_msg then leaves out.
long number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number()) return it->get<long>();
  return static_cast<long>(parse_int(text_of(*it)).value_or(0));
}

// "errors" may be a list or a single value. Each item is trimmed, and empty ones are dropped.
std::vector<std::string> errors_of(const Json& result) {
  std::vector<std::string> out;
  auto it = result.find("errors");
  if (it == result.end()) return out;
  Json list = it->is_array() ? *it : Json::array({*it});
  for (const Json& e : list) {
    std::string t = trim(text_of(e));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Builds the failure text in order: the child's errors joined with "；" (or a default line); the
// service state, from the child's result when there is one, else from the health check with 未知 for
// blank fields; a positive exit code; and the tail of the repair log.
std::string repair_msg(const std::optional<Json>& result, const winclient::Health& h,
                       const std::string& log, int code) {
  std::vector<std::string> errors;
  if (result) errors = errors_of(*result);
  std::string msg = errors.empty() ? "WebClient 服务没有进入运行状态" : joined(errors, "；");
  std::vector<std::string> parts;
  if (result) {
    const Json& r = *result;
    if (!field(r, "service").empty()) parts.push_back("WebClient " + field(r, "service"));
    if (!field(r, "mrxdav").empty()) parts.push_back("MRxDAV " + field(r, "mrxdav"));
    if (!field(r, "start").empty()) parts.push_back("启动类型 " + field(r, "start"));
    if (number(r, "basic") != 0) parts.push_back(fmt("BasicAuthLevel %ld", number(r, "basic")));
  } else {
    auto or_unknown = [](const std::string& s) { return s.empty() ? std::string("未知") : s; };
    parts = {"WebClient " + or_unknown(h.service), "MRxDAV " + or_unknown(h.mrxdav),
             "启动类型 " + or_unknown(h.start), fmt("BasicAuthLevel %ld", h.basic)};
  }
  if (!parts.empty()) msg += "\n现场状态：" + joined(parts, " / ");
  if (code > 0) msg += fmt("\n修复进程退出码：%d", code);
  std::string t = repairfiles::tail(log, 700);
  if (!t.empty()) msg += "\n最近日志：\n" + t;
  return msg;
}

Json answer(bool restart, const std::string& service, const std::string& mrxdav,
            const std::string& feature, long basic) {
  return Json{{"repaired", true}, {"restart", restart}, {"service", service},
              {"mrxdav", mrxdav}, {"feature", feature}, {"basic", basic}};
}

// The folder part of a path, or "" when there is no separator. It is used as the child's working
// folder.
std::string folder_of(const std::string& file) {
  std::size_t cut = file.find_last_of("\\/");
  return cut == std::string::npos ? "" : file.substr(0, cut);
}

}  // namespace

Json Drive::repair() {
  Sys& sys = *host_.sys;
  if (sys.flavor() != Flavor::Windows) throw AgentError("一键修复仅支持 Windows");
  // Two children would act on the same services and append to the same log.
  static std::atomic<bool> busy{false};
  if (busy.exchange(true)) throw AgentError("已有一次修复正在进行，请等它结束后再试。");
  struct Release {
    ~Release() { busy = false; }
  } release;
  std::string dir = repairfiles::repair_dir(sys);
  std::string log_file = repairfiles::join(sys, dir, "repair-webdav.log");
  // Each run gets a random file name, so a result left by an earlier run is never read as this
  // one's.
  std::string out = repairfiles::join(sys, dir, "repair-" + random_hex(6) + ".json");
  repairfiles::append(log_file, "parent: repair requested");

  std::string params = "--repair-webdav --repair-dir " + repairfiles::q(dir) + " --repair-out " +
                       repairfiles::q(out);
  int code;
  try {
    std::string exe = sys.self_exe();
    // 420 matches the seven minutes named in the -998 message. Any throw while launching is
    // treated as code -1.
    code = sys.run_elevated(exe, params, 420, folder_of(exe));
  } catch (const std::exception&) {
    code = -1;
  }
  std::optional<Json> result = repairfiles::read_result(out);
  {
    std::error_code ec;
    std::filesystem::path logs = path("logs");
    // The repair log is copied into the logs folder whatever the outcome. Copy errors are ignored
    // through ec.
    std::filesystem::create_directories(logs, ec);
    std::filesystem::copy_file(fs_path(log_file), logs / "repair-webdav.log",
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
  // The system's own check runs after the child has ended. It weighs as much as the child's result
  // in deciding success below.
  winclient::Health h = winclient::win_verify(sys);

  switch (code) {
    case -1223:
      throw AgentError("已取消管理员授权。修复需要一次管理员权限，请重试并在系统弹窗中选择“是”。");
    case -5:
      throw AgentError("系统拒绝了管理员授权。请确认当前账号可以提升权限，或联系电脑管理员。");
    case -2:
      throw AgentError("找不到修复程序。请重新安装麦洛维后再试。");
    case -998:
      throw AgentError(
          "修复等待超时（7 分钟）。请检查任务栏是否有待处理的管理员授权窗口，处理后重试。");
    default:
      // -999 and non-negative codes fall through to the result checks. Other negative codes,
      // including the -1 from a failed launch, get the generic message with the code's magnitude.
      if (code < 0 && code != -999)
        throw AgentError(fmt("无法启动管理员修复进程（错误 %d）。请重启电脑后重试。", -code));
  }

  if (!result) {
    // Without a result file, exit code 3 is taken as a restart that is still pending.
    if (code == 3) throw AgentError(kRestart);
    // A healthy check alone counts as repaired, with no restart.
    if (h.ok) {
      mw::log("repair-webdav: verified without result");
      return answer(false, h.service, h.mrxdav, "", h.basic);
    }
    throw AgentError("自动修复没有完成。\n" + repair_msg(std::nullopt, h, log_file, code));
  }
  const Json& r = *result;
  logf("repair-webdav: ok=%s service=%s mrxdav=%s start=%s feature=%s basic=%ld errors=%s",
       truthy(r.value("ok", Json(false))) ? "true" : "false", field(r, "service"),
       field(r, "mrxdav"), field(r, "start"), field(r, "feature"), number(r, "basic"),
       joined(errors_of(r), "；"));
  bool restart = truthy(r.value("restart", Json(false)));
  // Success from the child's values needs both its ok flag and a healthy check. A healthy check
  // without ok still succeeds, but reports the check's own state.
  if (truthy(r.value("ok", Json(false))) && h.ok)
    return answer(restart, field(r, "service"), field(r, "mrxdav"), field(r, "feature"),
                  number(r, "basic"));
  if (h.ok) return answer(restart, h.service, h.mrxdav, field(r, "feature"), h.basic);
  // When the check is not healthy, a restart flag or a pending feature asks for a restart instead
  // of reporting a failure.
  if (restart || field(r, "feature") == "EnablePending") throw AgentError(kRestart);
  throw AgentError("修复没有完全成功。\n" + repair_msg(result, h, log_file, code));
}

}  // namespace mw
