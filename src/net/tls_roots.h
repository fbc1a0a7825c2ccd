// Internal to net/: the extra trusted CA certificates named by MW_CA_BUNDLE, added
// beside the system roots to every outbound TLS connection.
#pragma once
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace mw::net::detail {

struct ExtraRoots {
  std::vector<X509*> certs;  // owned
  std::string error;         // set when the named file exists but yields no certificate
  ~ExtraRoots();
};

// Reads MW_CA_BUNDLE on first use and keeps the result for the life of the process.
// Null when the variable is unset, empty, or does not name a file.
std::shared_ptr<const ExtraRoots> extra_roots();

// Forgets what was read, so the next request reads MW_CA_BUNDLE again. For tests.
void reset_extra_roots();

}  // namespace mw::net::detail
