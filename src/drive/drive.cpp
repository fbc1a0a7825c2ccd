/*
 * Runs the local WebDAV server and keeps its settings in the config file. start reads or creates
 * the user, password and token inside one update_file call, stores them protected, binds a
 * loopback port and starts an HttpServer that hands each request to a dav::Dav. On Windows it may
 * also launch an auto-mount thread. stop takes the server out under lk_ and stops it outside the
 * lock. port_ tells info and url whether the server is running, and the credentials of the running
 * server sit under creds_mu_, with stored config values used before the first start.
 */
#include "drive/drive.h"

#include "drive/dav.h"
#include "localdb/db.h"
#include "net/http_server.h"
#include "sys/process.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/home.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/text.h"

namespace mw {

namespace {

Json get_or(const Json& c, const char* key, const Json& def) {
  auto it = c.find(key);
  // An explicit null counts as missing, so it also yields def.
  return it == c.end() || it->is_null() ? def : *it;
}

bool flag(const Json& c, const char* k, bool def) { return truthy(get_or(c, k, def)); }

// A credential as config.json holds it: stored forms are read back, plain
// values of earlier versions are used as they are.
std::string secret_of(const Json& c, const char* key, Sys& sys) {
  std::string v = text_of(get_or(c, key, ""));
  return is_stored_form(v) ? unprotect(v, sys) : v;
}

std::int64_t int_of(const Json& c, const char* key) {
  Json v = get_or(c, key, 0);
  // Integers are used as they are; any other value goes through parse_int on its text, and no
  // result gives 0.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return parse_int(text_of(v)).value_or(0);
}

}  // namespace

Drive::Drive(DriveHost host)
    : host_(std::move(host)), seeded_(std::make_shared<std::atomic<std::int64_t>>(0)) {
  // A null sys falls back to sys_default, so every later *host_.sys is valid.
  if (!host_.sys) host_.sys = &sys_default();
}

Drive::~Drive() {
  stop();
  // stop comes first; the join then waits for any mount still running before members go away.
  if (auto_.joinable()) auto_.join();
}

Json Drive::conf() const {
  Json c = host_.cfg();
  Sys& sys = *host_.sys;
  return Json{{"user", text_of(get_or(c, "drive_user", ""))},
              {"pass", secret_of(c, "drive_pass", sys)},
              {"token", secret_of(c, "drive_token", sys)},
              {"port", int_of(c, "drive_port")},
              {"letter", text_of(get_or(c, "drive_letter", ""))},
              {"auto", flag(c, "drive_auto", false)},
              {"cloud", flag(c, "drive_cloud", true)}};
}

Json Drive::start() {
  {
    std::lock_guard<std::mutex> g(lk_);
    // A running server is left as it is, and only its info is returned.
    if (srv_) return info();
    Sys& sys = *host_.sys;
    std::string user, pass, token;
    Json c = host_.update_file([&](Json& f) {
      user = text_of(get_or(f, "drive_user", ""));
      pass = secret_of(f, "drive_pass", sys);
      token = secret_of(f, "drive_token", sys);
      // If either the user or the password is missing, both are replaced: the default user with a
      // newly generated password.
      if (user.empty() || pass.empty()) {
        user = "marrowick";
        pass = password(20);
      }
      if (token.empty()) token = b64url(random_bytes(18));
      // Written protected every time, so a readable value of an earlier version
      // goes.
      std::string old_pass = text_of(get_or(f, "drive_pass", ""));
      std::string old_token = text_of(get_or(f, "drive_token", ""));
      f["drive_user"] = user;
      // A value is rewritten only when it is not yet in stored form or decodes to something else,
      // so an already protected value is kept byte for byte.
      if (!is_stored_form(old_pass) || secret_of(f, "drive_pass", sys) != pass)
        f["drive_pass"] = protect(pass, sys);
      if (!is_stored_form(old_token) || secret_of(f, "drive_token", sys) != token)
        f["drive_token"] = protect(token, sys);
      // Once a value has been replaced, its old form is handed to forget.
      if (f["drive_pass"] != Json(old_pass)) forget(old_pass, sys);
      if (f["drive_token"] != Json(old_token)) forget(old_token, sys);
    });
    std::int64_t want = int_of(c, "drive_port");
    // An out-of-range port becomes 0, which lets bind pick any free port.
    if (want < 0 || want > 65535) want = 0;

    auto dav = std::make_shared<dav::Dav>(host_, user, pass, token, seeded_);
    net::ServerOptions opts;
    opts.server_name = "MarrowickDAV/0.1 MarrowickHTTP/" MW_VERSION;
    opts.allowed_methods = {"OPTIONS", "PROPFIND", "PROPPATCH", "GET",  "HEAD", "LOCK", "UNLOCK",
                            "PUT",     "MKCOL",    "DELETE",    "MOVE", "COPY", "POST"};
    opts.on_error = [](const std::string& peer, const std::string&) {
      log("dav error from " + peer);
    };
    auto srv = std::make_shared<net::HttpServer>(
        [dav](net::ServerRequest& rq, net::ServerResponse& rs) { dav->handle(rq, rs); }, opts);
    int bound;
    try {
      bound = srv->bind("127.0.0.1", static_cast<int>(want));
    } catch (const std::exception&) {
      // If this second bind throws, the exception leaves start, srv_ stays empty and the lock
      // guard releases lk_.
      bound = srv->bind("127.0.0.1", 0);  // a failure here fails the start
    }
    // A port that differs from the wanted one, including one picked for 0, is saved so the next
    // start asks for it again.
    if (bound != want) host_.update_file([&](Json& f) { f["drive_port"] = bound; });
    srv->start("mw-dav");
    srv_ = srv;
    port_ = bound;
    {
      std::lock_guard<std::mutex> cg(creds_mu_);
      user_ = user;
      pass_ = pass;
    }
    logf("dav: http://127.0.0.1:%d%s", bound, dav::DAV);
    try {
      host_.db().cd_cleanup_pending(86400);
    } catch (const std::exception&) {
    }
    if (flag(c, "drive_auto", false) && sys.flavor() == Flavor::Windows) {
      // Assigning to a thread that is still joinable would terminate the program, so the earlier
      // mount thread is joined first.
      if (auto_.joinable()) auto_.join();  // a mount of an earlier start
      auto_ = std::thread([this] {
        name_this_thread("mw-auto-mount");
        try {
          auto_mount();
        } catch (const std::exception& e) {
          log(std::string("auto mount: ") + e.what());
        }
      });
    }
  }
  return info();
}

Json Drive::stop() {
  std::shared_ptr<net::HttpServer> srv;
  {
    std::lock_guard<std::mutex> g(lk_);
    // The server is taken out under lk_ but stopped outside it, so a concurrent start sees no
    // server and is not blocked while it shuts down. Stopping when nothing runs just returns info.
    srv.swap(srv_);
  }
  if (srv) {
    try {
      srv->stop();
    } catch (const std::exception&) {
    }
  }
  // A zero port_ makes url() empty and reports running as false.
  port_ = 0;
  return info();
}

std::string Drive::url() const {
  int p = port_.load();
  return p ? fmt("http://127.0.0.1:%d%s/", p, dav::DAV) : "";
}

Json Drive::info() const { return info(host_.cfg()); }

Json Drive::info(const Json& c) const {
  std::string user, pass;
  {
    std::lock_guard<std::mutex> g(creds_mu_);
    user = user_;
    pass = pass_;
  }
  // Before the first start the stored values are all there is.
  if (user.empty()) user = text_of(get_or(c, "drive_user", ""));
  if (pass.empty()) pass = secret_of(c, "drive_pass", *host_.sys);
  int p = port_.load();
  return Json{{"running", p != 0},
              {"url", url()},
              {"user", user},
              {"pass", pass},
              {"port", p ? p : int_of(c, "drive_port")},
              {"letter", text_of(get_or(c, "drive_letter", ""))},
              {"mounted", mounted()},
              {"auto", flag(c, "drive_auto", false)},
              {"cloud", flag(c, "drive_cloud", true)}};
}

Json Drive::config(const Json& body) {
  Json pairs = Json::object();
  if (body.contains("auto")) pairs["drive_auto"] = truthy(body["auto"]);
  if (body.contains("cloud")) pairs["drive_cloud"] = truthy(body["cloud"]);
  // The letter is trimmed and upper-cased; an empty value clears it. Otherwise the first character
  // must be A–Z and the value at most two characters, stored as "X:": " e: " becomes "E:", while
  // "1:" throws.
  if (body.contains("letter")) {
    std::string v = trim(text_of(body["letter"]));
    std::string up;
    for (char ch : v) up += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (up.empty()) {
      pairs["drive_letter"] = "";
    } else {
      unsigned char first = static_cast<unsigned char>(up[0]);
      if (u8len(up) > 2 || !(first >= 'A' && first <= 'Z')) throw AgentError("盘符无效");
      pairs["drive_letter"] = std::string(1, up[0]) + ":";
    }
  }
  // Only the keys present in the body are saved.
  if (!pairs.empty()) host_.save(pairs);
  return info();
}

}  // namespace mw
