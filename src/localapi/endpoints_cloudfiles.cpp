// Using cloud files: open, preview, view links, reveal, Downloads and edits. Each body
// carries one `path` (missing: empty).
#include "agent/agent.h"
#include "localapi/endpoints.h"

namespace mw::local {

namespace {

std::string body_path(const Request& r) {
  auto it = r.body.find("path");
  return it == r.body.end() ? "" : text_of(*it);
}

}  // namespace

Json ep_fetch(Agent& a, const Request& r) { return Json{{"job_id", a.fetch(body_path(r))}}; }
Json ep_open(Agent& a, const Request& r) { return Json{{"job_id", a.open(body_path(r))}}; }
Json ep_preview(Agent& a, const Request& r) { return a.preview(body_path(r)); }
Json ep_link(Agent& a, const Request& r) { return a.link(body_path(r)); }
Json ep_reveal(Agent& a, const Request& r) { return a.reveal(body_path(r)); }
Json ep_downloads(Agent& a, const Request&) { return a.downloads(); }
Json ep_edit(Agent& a, const Request& r) { return a.edit(body_path(r)); }
Json ep_save_edit(Agent& a, const Request& r) { return a.saveEdit(body_path(r)); }

}  // namespace mw::local
