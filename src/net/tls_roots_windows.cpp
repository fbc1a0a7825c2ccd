// Schannel: once a transfer names its own CA certificates, libcurl verifies against exactly
// those and no longer against Windows' root store. So the extra certificates travel in one
// PEM blob together with a copy of the user's trusted roots (the ROOT store, which includes
// the machine's), read when the bundle is first used.
// Wine's Schannel verifies no certificate at all, so this is exercised only on real Windows.
// curl.h first: it brings winsock2.h, which must come before windows.h.
#include <curl/curl.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "net/tls_roots.h"

namespace mw::net::detail {

struct ExtraRoots::Certs {
  std::string pem;  // system roots, then the bundle's certificates
};

namespace {

std::string to_pem(const BYTE* der, DWORD size) {
  DWORD n = 0;
  if (!CryptBinaryToStringA(der, size, CRYPT_STRING_BASE64HEADER, nullptr, &n)) return {};
  std::string out(n, '\0');
  if (!CryptBinaryToStringA(der, size, CRYPT_STRING_BASE64HEADER, out.data(), &n)) return {};
  out.resize(n);
  return out;
}

// Each certificate of a PEM text that Windows can parse, again as PEM; the rest is skipped.
std::string bundle_certs(const std::string& text) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  std::string out;
  for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    std::size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    end += kEnd.size();
    std::string block = text.substr(at, end - at);
    at = end;
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    auto* bytes = reinterpret_cast<BYTE*>(der.data());
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, bytes, &size, nullptr, nullptr))
      continue;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, bytes, size);
    if (!cert) continue;
    CertFreeCertificateContext(cert);
    out += to_pem(bytes, size);
  }
  return out;
}

std::string system_roots() {
  std::string out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
    out += to_pem(c->pbCertEncoded, c->cbCertEncoded);
  CertCloseStore(store, 0);
  return out;
}

}  // namespace

std::shared_ptr<const ExtraRoots::Certs> parse_certs(const std::string& pem) {
  std::string extra = bundle_certs(pem);
  if (extra.empty()) return nullptr;
  auto certs = std::make_shared<ExtraRoots::Certs>();
  certs->pem = system_roots() + extra;
  return certs;
}

void trust_extra_roots(void* easy, const ExtraRoots& roots) {
  curl_blob blob{const_cast<char*>(roots.certs->pem.data()), roots.certs->pem.size(),
                 CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace mw::net::detail
