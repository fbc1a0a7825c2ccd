// The system's bsdtar (the tar.exe Windows ships, libzstd built in) as the
// second way of writing a .tar.zst: it reads the files itself, we only name
// them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "pack/plan.h"
#include "util/errors.h"
#include "util/fspath.h"
#include "util/text.h"

namespace mw::pack {

namespace {

std::mutex probe_mu;
std::map<const Sys*, std::string> probed;  // per OS layer: tests bring their own

bool suitable(Sys& sys, const std::string& exe) {
  try {
    ProcResult r = sys.run({exe, "--version"}, true, 15);
    if (r.status != 0) return false;
    std::string out = lower(u8replace(r.out));
    return out.find("bsdtar") != std::string::npos && out.find("zstd") != std::string::npos;
  } catch (const std::exception&) {
    return false;  // missing, refused to start, or timed out
  }
}

// A name as the tar reads it: one that starts like an option or an "@archive"
// gets
// "./" in front, so it can only name the file below base.
std::string as_operand(const std::string& name) {
  if (!name.empty() && (name[0] == '-' || name[0] == '@')) return "./" + name;
  return name;
}

}  // namespace

std::string system_tar(Sys& sys) {
  std::lock_guard<std::mutex> lk(probe_mu);
  auto it = probed.find(&sys);
  if (it != probed.end()) return it->second;
  std::string root = sys.getenv("SystemRoot").value_or("C:\\Windows");
  std::string found;
  for (const char* sub : {"System32", "Sysnative"}) {
    std::string exe = root + "\\" + sub + "\\tar.exe";
    if (suitable(sys, exe)) {
      found = exe;
      break;
    }
  }
  probed[&sys] = found;
  return found;
}

void forget_system_tar() {
  std::lock_guard<std::mutex> lk(probe_mu);
  probed.clear();
}

void write_with_system_tar(const Plan& plan, const std::string& out, int level, Reporter& rep,
                           Sys& sys) {
  // The tar resolves every name below base: an item named only by its base name
  // (elsewhere, or on another drive) would stand for another file there, or for
  // none.
  for (const Item& it : plan.items)
    if (!it.inside) throw AgentError("所选内容不在同一个文件夹下");
  std::string tar = system_tar(sys);
  if (tar.empty()) throw AgentError("找不到支持 zstd 的 tar.exe");
  std::vector<std::string> names;
  for (const Item& it : plan.items)
    if (!it.arc.empty()) names.push_back(as_operand(it.arc));
  if (names.empty()) throw AgentError("没有可打包的内容");

  rep.report(names.front());
  if (Job* job = rep.job())
    job->up(Json{{"progress", 2},
                 {"message", fmt("正在用 zstd 打包 %d 项…", static_cast<int>(names.size()))}});

  std::vector<std::string> argv = {
      tar,   "--zstd", "--options", fmt("zstd:compression-level=%d", std::clamp(level, 1, 19)),
      "-cf", out,      "-C",        plan.base};
  std::size_t length = 0;
  for (const auto& n : names) length += u8len(n) + 3;  // characters, not bytes
  std::string input;
  if (length < kCommandBudget) {
    argv.insert(argv.end(), names.begin(), names.end());
  } else {
    std::string list;
    for (const auto& n : names) list += n + "\n";
    auto encoded = sys.to_ansi(list);
    if (!encoded) throw AgentError("文件数量过多，且部分文件名含系统编码不支持的字符");
    input = *encoded;
    argv.push_back("-T");
    argv.push_back("-");
  }

  ProcResult r = sys.run_input(argv, input, 0);
  if (r.status != 0) {
    std::string err = u8cut(trim(u8replace(r.err)), 300);
    throw AgentError(fmt("tar 退出码 %d：%s", r.status, err.empty() ? "未知错误" : err.c_str()));
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(fs_path(out), ec);
  if (ec || size == 0) throw AgentError("tar 没有产出压缩包");
  rep.finish();
  rep.report("");
}

}  // namespace mw::pack
