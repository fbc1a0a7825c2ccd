// The user's account with the service: login, registration, logout, and the pushes
// that mirror providers and stitches to it.
#include "agent/agent.h"
#include "util/errors.h"
#include "util/home.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/text.h"

namespace mw {

std::string norm_server(const std::string& server) {
  std::string s = trim(server);
  while (!s.empty() && s.back() == '/') s.pop_back();
  // Checked after stripping, so an address of only slashes or spaces is refused too.
  if (s.empty()) throw AgentError("请填写服务器地址");
  if (s.rfind("http://", 0) != 0 && s.rfind("https://", 0) != 0) s = "https://" + s;
  return s;
}

// The call runs on a fresh client without a token; its reply's token and user then become the
// saved login, and a reply that is not an object gives an empty token and user instead of
// throwing.
Json Agent::sign_in(const std::string& server, const std::function<Json(remote::Api&)>& call) {
  std::string base = norm_server(server);
  std::string did = text_of(cfg().value("device_id", Json("")));
  auto client = std::make_shared<remote::Api>(base, "", did, sys_);
  Json reply = call(*client);
  std::string token = reply.is_object() ? text_of(reply.value("token", Json(""))) : "";
  Json user = reply.is_object() ? reply.value("user", Json::object()) : Json::object();
  if (!user.is_object()) user = Json::object();
  // Protected before the lock is taken, so the configuration lock is not held while the secret is
  // stored.
  std::string stored = protect(token, sys_);
  client->token = token;
  {
    std::lock_guard<std::recursive_mutex> lock(lk_);
    // Read under the writers' lock, so the token replaced here is the one in the file.
    std::string old = text_of(cfg().value("token", Json("")));
    set_api(client);
    save(Json{{"server", base}, {"token", stored}, {"user", user}, {"auth_at", now()}});
    {
      std::lock_guard<std::mutex> g(note_mu_);
      auth_error_.clear();
    }
    // An unchanged stored value is not forgotten, since it is the one just saved.
    if (old != stored) forget(old, sys_);
  }
  // Outside the lock: start() brings a stopped drive back and meta() pushes providers and stitches
  // with the new token.
  start();
  meta();
  return status();
}

Json Agent::login(const std::string& server, const std::string& email, const std::string& password) {
  Json d = dev();
  return sign_in(server, [&](remote::Api& c) { return c.login(email, password, d); });
}

Json Agent::register_(const std::string& server, const std::string& email, const std::string& password,
                      const std::string& name, const std::string& code) {
  Json d = dev();
  return sign_in(server, [&](remote::Api& c) { return c.register_(email, password, name, d, code); });
}

// A throwaway client without a token; nothing is saved.
Json Agent::send_code(const std::string& server, const std::string& email) {
  std::string did = text_of(cfg().value("device_id", Json("")));
  remote::Api client(norm_server(server), "", did, sys_);
  return client.send_code(email);
}

Json Agent::logout() {
  auto current = api();
  if (!current->token.empty()) {
    // The service logout is best effort: any failure is swallowed so the local logout always goes
    // ahead.
    try {
      current->call("POST", "/api/auth/logout", Json::object());
    } catch (const std::exception&) {
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(lk_);
    Json c = cfg();
    std::string old = text_of(c.value("token", Json("")));
    // The new client keeps the server and device id but carries no token.
    set_api(std::make_shared<remote::Api>(text_of(c.value("server", Json(""))), "",
                                          text_of(c.value("device_id", Json(""))), sys_));
    save(Json{{"token", ""}, {"user", Json::object()}});
    {
      std::lock_guard<std::mutex> g(note_mu_);
      auth_error_.clear();
    }
    forget(old, sys_);
  }
  return status();
}

void Agent::meta() {
  auto client = api();
  if (client->token.empty()) return;
  // Each push fails on its own; only the last failure's message is kept, and an empty one clears
  // an earlier meta_error.
  std::string error;
  for (const Provider& p : db_->provs()) {
    try {
      client->put_provider(p.to_json());
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  for (const Stitch& s : db_->stitches()) {
    try {
      client->put_stitch(s.to_json());
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  save(Json{{"meta_error", error}, {"meta_at", now()}});
}

Json Agent::devices() {
  auto client = api();
  // Without a login no request is made.
  if (client->token.empty()) return Json::array();
  Json reply = client->call("GET", "/api/devices");
  Json list = reply.value("devices", Json::array());
  return list.is_array() ? list : Json::array();
}

Json Agent::summary() {
  Json out = Json::object();
  out["local"] = db_->counts().to_json();
  Json remote = Json::object();
  auto client = api();
  if (!client->token.empty()) {
    try {
      // A failing service call is logged and leaves "remote" as {}, so the local parts are still
      // returned.
      remote = client->call("GET", "/api/summary");
    } catch (const std::exception& e) {
      logf("summary: %s", std::string(e.what()));
      remote = Json::object();
    }
  }
  out["remote"] = remote;
  Json provs = Json::array();
  for (const Provider& p : db_->provs()) provs.push_back(p.to_json());
  out["providers"] = provs;
  Json st = Json::array();
  for (const Stitch& s : db_->stitches()) st.push_back(s.to_json());
  out["stitches"] = st;
  Json logs = Json::array();
  for (const LogRow& l : db_->logs("", 10)) logs.push_back(l.to_json());
  out["logs"] = logs;
  return out;
}

}  // namespace mw
