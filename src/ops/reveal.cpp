// Showing a file in the system's file manager.
#include "ops/disk.h"
#include "ops/ops.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/text.h"

namespace mw::ops {

Json reveal(Host& h, const std::string& path) {
  std::string p = user_path(h, path);
  Flavor f = h.sys.flavor();
  disk::Stat st = disk::stat(p);
  std::string target = st.file || st.dir || st.other ? p : disk::parent(p, f);
  if (target.empty()) target = p;
  if (!disk::stat(target).dir) {
    std::string up = disk::parent(target, f);
    if (!up.empty()) target = up;
  }

  std::vector<std::string> argv;
  if (f == Flavor::Windows) {
    // By full path: a program called "explorer" earlier on the search path (the
    // working folder included) must not be the one started.
    std::string win = h.sys.windows_dir();
    if (win.empty()) throw AgentError("无法打开文件管理器");
    std::string exe = (win.back() == '\\' ? win : win + "\\") + "explorer.exe";
    argv = st.file ? std::vector<std::string>{exe, "/select,", p}
                   : std::vector<std::string>{exe, target};
  } else if (h.sys.os_name() == "Darwin") {
    argv = st.file ? std::vector<std::string>{"/usr/bin/open", "-R", p}
                   : std::vector<std::string>{"/usr/bin/open", target};
  } else {
    openpath(target, h.sys);
    return Json{{"path", target}};
  }
  // A file manager that cannot be started is a fault of the system, not of the
  // request: its own error goes up as it is.
  h.sys.run(argv, false);
  return Json{{"path", target}};
}

}  // namespace mw::ops
