// Client of the service's JSON API: one HTTPS exchange per call, the reply envelope
// checked, every failure turned into ApiError. Calls are independent and may run on
// several threads at once; only login/register change the client (its token).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "remote/api_error.h"
#include "sys/sys.h"
#include "util/json.h"

namespace mw::remote {

// Caps on reply bodies held in memory.
inline constexpr std::size_t kMaxReply = 4194304;       // success replies
inline constexpr std::size_t kMaxErrorReply = 524288;   // error replies

// "Marrowick-Agent/0.3.1 (Linux; GCC 12.2.0)": version, OS name, compiler.
std::string ua(Sys& sys = sys_default());

class Api {
 public:
  // `base` loses every trailing "/"; an empty base makes every call fail at once.
  explicit Api(std::string base = "", std::string token = "", std::string did = "",
               Sys& sys = sys_default());

  std::string base;    // service address, no trailing "/"
  std::string token;   // bearer token; empty when logged out
  std::string did;     // this device's id
  double timeout = 30; // default time-out of a call, seconds

  // One request: `route` starts with "/"; `body` (when given) goes as UTF-8 JSON.
  // Returns the reply object (ok is true). Throws ApiError on every failure.
  Json call(const std::string& method, const std::string& route,
            const std::optional<Json>& body = std::nullopt,
            std::optional<double> timeout_s = std::nullopt) const;

  // Account. login and register store the reply's token in this client.
  Json login(const std::string& email, const std::string& password, const Json& device);
  Json register_(const std::string& email, const std::string& password, const std::string& name,
                 const Json& device, const std::string& code);
  Json send_code(const std::string& email) const;

  // Heartbeat and tasks. tasks() returns the task list itself (empty when missing).
  Json ping(const std::string& name, const std::string& os) const;
  Json tasks() const;
  // Reports a task: status "failed" when `error` is non-empty, else "done".
  Json done(const std::string& id, const Json& result = Json::object(),
            const std::string& error = "") const;

  // Index sync. push and finish allow 60 seconds.
  Json begin() const;
  Json push(const std::string& sync_id, const Json& entries) const;
  Json finish(const std::string& sync_id, const Json& roots) const;

  // A file's cloud state.
  Json cloud(const std::string& path, const std::string& provider_id,
             const std::string& object_key, const std::string& link, std::int64_t link_exp,
             bool archived) const;

  // Provider and stitch records. put_provider sends only the public plan fields:
  // never keys (in any form) and never the addressing style.
  Json put_provider(const Json& provider) const;
  Json del_provider(const std::string& id) const;
  Json put_stitch(const Json& stitch) const;
  Json del_stitch(const std::string& id) const;

  // An operation log; created_at is now.
  Json log(const std::string& id, const std::string& provider_id, const std::string& op,
           std::int64_t count, const Json& detail) const;

 private:
  Sys* sys_;
};

// An id as one route segment: UTF-8 percent-encoded, only A-Z a-z 0-9 _ . - ~ kept
// (the dots of an id that is just "." or ".." are encoded too).
std::string route_id(const std::string& id);

}  // namespace mw::remote
