// The Windows text the agent reads, on a scripted Windows: sc.exe and reg.exe
// output of the WebClient checks, `net use` listings and failures, the
// uninstall entries of installed applications (the folder-from-value rules),
// the repair child's result file and the decoding of child output in legacy
// code pages.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "drive/mapping.h"
#include "drive/repair_files.h"
#include "drive/winclient.h"
#include "scan/apps.h"
#include "support/fake_windows.h"
#include "util/codepage.h"
#include "util/text.h"

namespace {

using mw::FakeWindows;

const std::string kSys32 = "C:\\Windows\\System32\\";

// The input cut at NUL bytes into at least `n` pieces.
std::vector<std::string> pieces(const std::string &s, std::size_t n) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '\0')
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  if (out.size() < n) out.resize(n);
  return out;
}

void webclient_tools(const std::vector<std::string> &p) {
  FakeWindows win;
  win.script({kSys32 + "sc.exe", "query", "WebClient"}, FakeWindows::Reply(0, p[0], p[1]));
  win.script({kSys32 + "sc.exe", "qc", "WebClient"}, FakeWindows::Reply(0, p[1], p[0]));
  win.script({kSys32 + "reg.exe", "query", mw::winclient::kParamsKey, "/v", "BasicAuthLevel"},
             FakeWindows::Reply(0, p[2]));
  mw::winclient::svc_state(win);
  mw::winclient::start_type(win);
  long level = mw::winclient::basic_level(win);
  if (level < 0 || level > 0xFFFFFFFFL) std::abort();
}

void net_use(const std::vector<std::string> &p, int code) {
  for (const std::string &line : mw::split(p[0], '\n')) {
    if (!mw::mapping::line_is_ours(line, 8080)) continue;
    std::optional<char> letter = mw::mapping::drive_in_line(line);
    if (letter && !((*letter >= 'A' && *letter <= 'Z') || (*letter >= 'a' && *letter <= 'z')))
      std::abort();
  }
  mw::mapping::neterr(p[0], p[1], code);
  mw::mapping::letter_of(p[1]);
}

void installed_apps(const std::vector<std::string> &p) {
  FakeWindows win;
  const std::string base = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  const char *names[] = {"DisplayName", "InstallLocation", "DisplayIcon",    "UninstallString",
                         "Publisher",   "DisplayVersion",  "SystemComponent"};
  for (std::size_t i = 0; i < p.size() && i < 21; ++i)
    win.set_reg(i < 14 ? mw::Hive::LocalMachine : mw::Hive::CurrentUser, base + (i % 2 ? "A" : "B"),
                names[i % 7], p[i]);
  // Paths that end in ".exe" are files; other non-empty ones are folders.
  auto kind = [](const std::string &path) -> std::optional<bool> {
    if (path.empty()) return std::nullopt;
    return path.size() < 4 || path.compare(path.size() - 4, 4, ".exe") != 0;
  };
  for (const mw::App &a : mw::apps(win, kind)) {
    if (a.dirs.empty()) std::abort();
    mw::dump(a.to_json());
  }
}

void repair_result(const std::string &bytes) {
  static const std::string file = "/tmp/mw-fuzz-repair-" + std::to_string(getpid()) + ".json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto r = mw::repairfiles::read_result(file);
  if (r && !r->is_object()) std::abort();
  if (access(file.c_str(), F_OK) == 0) std::abort();  // the result file is always removed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      webclient_tools(pieces(rest, 3));
      break;
    case 1:
      net_use(pieces(rest, 2), data[0] / 5);
      break;
    case 2:
      installed_apps(pieces(rest, 1));
      break;
    case 3:
      repair_result(rest);
      break;
    default:
      if (auto u = mw::decode_codepages(rest); u && !mw::valid_utf8(*u)) std::abort();
  }
  return 0;
}
