// Internal to net/: the extra trusted CA certificates named by MW_CA_BUNDLE, added beside
// the system roots to every outbound TLS connection. How they join a connection depends on
// the TLS library, so parsing and joining live in a platform pair (tls_roots_posix.cpp for
// OpenSSL, tls_roots_windows.cpp for Schannel).
#pragma once
#include <memory>
#include <string>

namespace mw::net::detail {

struct ExtraRoots {
  struct Certs;                        // the TLS library's form of the certificates
  std::shared_ptr<const Certs> certs;  // null when the file yields none
  std::string error;  // set when the named file exists but yields no certificate
};

// Reads MW_CA_BUNDLE on first use and keeps the result for the life of the process.
// Null when the variable is unset, empty, or does not name a file.
std::shared_ptr<const ExtraRoots> extra_roots();

// Forgets what was read, so the next request reads MW_CA_BUNDLE again. For tests.
void reset_extra_roots();

// Makes one libcurl transfer (a CURL*) trust the extra roots as well as the system's.
void trust_extra_roots(void* easy, const ExtraRoots& roots);

// The certificates of a PEM text; null when it holds none the TLS library can use.
std::shared_ptr<const ExtraRoots::Certs> parse_certs(const std::string& pem);

}  // namespace mw::net::detail
