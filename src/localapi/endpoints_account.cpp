/*
 * Account endpoints: each reads its text fields from the body through field() and hands them to
 * the matching agent call, answering with its result; ep_sync_meta runs a.meta() and answers with
 * a.status().
 */
#include "agent/agent.h"
#include "localapi/endpoints.h"

namespace mw::local {

// Non-string values go through text_of; a missing key gives empty text.
std::string field(const Request& r, const char* key) {
  auto it = r.body.find(key);
  return it == r.body.end() ? "" : text_of(*it);
}

Json ep_login(Agent& a, const Request& r) {
  return a.login(field(r, "server"), field(r, "email"), field(r, "password"));
}

Json ep_register(Agent& a, const Request& r) {
  return a.register_(field(r, "server"), field(r, "email"), field(r, "password"), field(r, "name"),
                     field(r, "code"));
}

Json ep_register_code(Agent& a, const Request& r) {
  return a.send_code(field(r, "server"), field(r, "email"));
}

Json ep_logout(Agent& a, const Request&) { return a.logout(); }

Json ep_devices(Agent& a, const Request&) { return Json{{"devices", a.devices()}}; }

Json ep_summary(Agent& a, const Request&) { return a.summary(); }

Json ep_sync_meta(Agent& a, const Request&) {
  a.meta();
  return a.status();
}

}  // namespace mw::local
