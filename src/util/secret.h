// Secrets at rest: the only way keys and credentials are written to the index or to
// config.json. A stored form is text whose prefix says how to read the rest:
//   ""                 the empty secret
//   "dpapi:" + Base64  a DPAPI blob for the current Windows user
//   "cred:" + id       a reference to an item of the platform credential store
//   "b64:" + Base64    read-only form of earlier versions
// No readable form is ever written.
#pragma once
#include <optional>
#include <string>

#include "sys/sys.h"

namespace mw {

inline constexpr const char* kDpapiPrefix = "dpapi:";
inline constexpr const char* kCredPrefix = "cred:";
inline constexpr const char* kB64Prefix = "b64:";

// One call of the Data Protection API: protects (`protect` true) or unprotects the
// bytes. nullopt on systems without it. Throws std::runtime_error "DPAPI failed" when
// the call fails (for example a blob made for another user).
std::optional<std::string> dpapi(const std::string& data, bool protect, Sys& sys = sys_default());

// The stored form of `secret` ("" for ""). Windows: DPAPI; elsewhere: the credential
// store. Throws AgentError (and logs the reason) when the secret cannot be protected;
// nothing readable is written then. Thread-safe.
std::string protect(const std::string& secret, Sys& sys = sys_default());

// The secret of a stored form. Never throws: a form that cannot be read back logs
// "secret decrypt failed: <reason>" and gives ""; unknown text gives "" silently.
std::string unprotect(const std::string& stored, Sys& sys = sys_default());

// True when `value` starts with one of the stored-form prefixes above (config readers
// use plain values of earlier versions unchanged).
bool is_stored_form(const std::string& value);

// Removes the credential-store item behind a stored form that is being replaced or
// deleted, so no orphaned secret stays behind. Other forms need nothing. Never throws;
// a failure is only logged.
void forget(const std::string& stored, Sys& sys = sys_default());

}  // namespace mw
