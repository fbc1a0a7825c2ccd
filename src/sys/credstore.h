// The platform credential store behind Sys::cred_*: Secret Service on Linux
// (credstore_linux.cpp), Keychain on macOS (credstore_mac.cpp). Same contracts as the
// Sys methods; `timeout_s` bounds every call so a frozen store cannot hang the agent.
#pragma once
#include <optional>
#include <string>

namespace mw::credstore {

void put(const std::string& name, const std::string& secret, double timeout_s = 10);
std::optional<std::string> get(const std::string& name, double timeout_s = 10);
void del(const std::string& name, double timeout_s = 10);

}  // namespace mw::credstore
