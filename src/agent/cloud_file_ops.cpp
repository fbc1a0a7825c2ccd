// Using files that may live only in a bucket: fetch, open, preview, view links, the
// Downloads listing, showing a file in the file manager, and editing.
#include "agent/agent.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/text.h"

namespace mw {

namespace {

// Rejects a path that is empty or only whitespace before any job is queued, so the caller gets the
// error at once; the path itself is returned untrimmed.
const std::string& given(const std::string& path) {
  if (trim(path).empty()) throw AgentError("缺少文件路径");
  return path;
}

}  // namespace

std::string Agent::fetch(const std::string& path) {
  std::string p = given(path);
  // The job runs after this call returns, so the closure holds its own copy of the path; the job's
  // result is the local path that ops::resolve yields.
  return jobs_->add("fetch", [this, p](Job& j) -> Json {
    j.up({{"message", "正在从云端取回"}});
    ops::Host h = host();
    return Json{{"path", ops::resolve(h, p)}};
  });
}

std::string Agent::open(const std::string& path) {
  std::string p = given(path);
  return jobs_->add("open", [this, p](Job& j) -> Json {
    j.up({{"message", "正在打开文件"}});
    ops::Host h = host();
    std::string local = ops::openable(h, p);
    openpath(local, sys_);
    // temporary is true when the local path opened differs from the user's own path for this file,
    // that is when ops::openable handed back another copy.
    return Json{{"path", local}, {"temporary", local != ops::user_path(h, p)}};
  });
}

Json Agent::link(const std::string& path) {
  ops::Host h = host();
  return ops::viewlink(h, given(path));
}

Json Agent::preview(const std::string& path) {
  ops::Host h = host();
  return ops::preview(h, given(path));
}

Json Agent::downloads() {
  ops::Host h = host();
  return ops::downloads(h);
}

Json Agent::reveal(const std::string& path) {
  ops::Host h = host();
  return ops::reveal(h, path);
}

Json Agent::edit(const std::string& path) {
  ops::Host h = host();
  return ops::editfile(h, given(path));
}

Json Agent::saveEdit(const std::string& path) {
  ops::Host h = host();
  return ops::saveedit(h, given(path));
}

}  // namespace mw
