/*
 * Turns secrets into prefixed stored forms and back: on Windows a DPAPI blob kept as Base64,
 * elsewhere an item under a random id in the system credential store, and Base64 forms are still
 * read. Failures to store are logged and raised as AgentError; failures to read are logged and
 * yield the empty string, so callers see an unreadable secret as an unset one. forget deletes the
 * credential-store item when a stored form is dropped.
 */
#include "util/secret.h"

#include <stdexcept>
#include <string_view>

#include "util/crypto.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"

namespace mw {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Base64 of a stored form. The decoder's own message could quote the input, which
// for "b64:" is the secret itself, so it is replaced by a fixed text.
std::string decode_body(std::string_view body) {
  try {
    return b64_decode(body);
  } catch (const std::exception&) {
    throw std::runtime_error("invalid Base64");
  }
}

// Secrets are text, so bytes that decode but are not UTF-8 count as a read failure and end as ""
// through unprotect's catch.
std::string checked_utf8(std::string s) {
  if (!valid_utf8(s)) throw std::runtime_error("invalid UTF-8");
  return s;
}

std::string cred_id(std::string_view stored) {
  return std::string(stored.substr(std::string_view(kCredPrefix).size()));
}

}  // namespace

// Any exception from the system call is replaced by a fixed message, so nothing derived from the
// data reaches the log.
std::optional<std::string> dpapi(const std::string& data, bool protect, Sys& sys) {
  if (sys.flavor() != Flavor::Windows) return std::nullopt;
  try {
    return protect ? sys.dpapi_protect(data) : sys.dpapi_unprotect(data);
  } catch (const std::exception&) {
    throw std::runtime_error("DPAPI failed");
  }
}

std::string protect(const std::string& secret, Sys& sys) {
  if (secret.empty()) return "";
  if (sys.flavor() == Flavor::Windows) {
    std::optional<std::string> blob;
    try {
      blob = dpapi(secret, true, sys);
      if (!blob) throw std::runtime_error("DPAPI failed");
    } catch (const std::exception& e) {
      logf("DPAPI encrypt failed: %s", e.what());
      throw AgentError(e.what());
    }
    return kDpapiPrefix + b64(*blob);
  }
  // Each value gets its own item, so replacing one never disturbs another that
  // happens to hold the same secret.
  try {
    std::string id = random_hex(16);
    sys.cred_put(id, secret);
    return kCredPrefix + id;
  } catch (const std::exception& e) {
    std::string msg = std::string("系统凭据存储不可用：") + e.what();
    logf("secret store failed: %s", msg);
    throw AgentError(msg);
  }
}

std::string unprotect(const std::string& stored, Sys& sys) {
  if (stored.empty()) return "";
  try {
    if (starts_with(stored, kDpapiPrefix)) {
      // The 6 here and the 4 below are the lengths of the "dpapi:" and "b64:" prefixes.
      std::string blob = decode_body(std::string_view(stored).substr(6));
      std::optional<std::string> plain = dpapi(blob, false, sys);
      // No DPAPI on this system, or an empty plaintext, reads as the empty secret rather than as
      // an error.
      if (!plain || plain->empty()) return "";
      return checked_utf8(std::move(*plain));
    }
    if (starts_with(stored, kB64Prefix)) {
      return checked_utf8(decode_body(std::string_view(stored).substr(4)));
    }
    if (starts_with(stored, kCredPrefix)) {
      std::optional<std::string> v = sys.cred_get(cred_id(stored));
      if (!v) throw std::runtime_error("no such item in the credential store");
      return checked_utf8(std::move(*v));
    }
  } catch (const std::exception& e) {
    logf("secret decrypt failed: %s", e.what());
    return "";
  }
  return "";
}

bool is_stored_form(const std::string& value) {
  return starts_with(value, kDpapiPrefix) || starts_with(value, kCredPrefix) ||
         starts_with(value, kB64Prefix);
}

void forget(const std::string& stored, Sys& sys) {
  // The "dpapi:" and "b64:" forms hold the secret inline, so there is nothing to delete for them.
  if (!starts_with(stored, kCredPrefix)) return;
  try {
    sys.cred_del(cred_id(stored));
  } catch (const std::exception& e) {
    logf("secret forget failed: %s", e.what());
  }
}

}  // namespace mw
