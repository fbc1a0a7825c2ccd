// What a bucket answers, as the S3 client reads it: error documents of failed
// requests (through the real sender), the UploadId of an initiated multipart
// upload and the answer to its completion. A document that declares a type or
// entities is never parsed, whatever else it holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "s3/s3.h"
#include "s3/xml.h"

namespace {

bool declares(const std::string &doc) {
  std::string up = doc;
  for (char &c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return up.find("<!DOCTYPE") != std::string::npos || up.find("<!ENTITY") != std::string::npos;
}

const mw::Json &conf() {
  static const mw::Json c = {{"endpoint", "http://127.0.0.1:9"},
                             {"bucket", "b"},
                             {"region", "us-east-1"},
                             {"access_key", "AK"},
                             {"secret_key", "SK"},
                             {"style", "path"}};
  return c;
}

void error_answer(int status, const std::string &body, bool unsafe) {
  mw::S3 s3(conf(), [&](const mw::net::ClientRequest &) {
    mw::net::ClientResponse r;
    r.status = status;
    r.body = body;
    return r;
  });
  try {
    s3.del("k");
  } catch (const mw::S3Error &e) {
    if (e.status != status) std::abort();
    // Nothing of a refused document may be read as the store's error code.
    if (unsafe && !e.code.empty()) std::abort();
    return;
  }
  if (status < 200 || status > 299) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::string body(reinterpret_cast<const char *>(data) + 2, size - 2);
  const bool unsafe = declares(body);
  switch (data[0] % 3) {
    case 0:
      error_answer(200 + data[1] % 4 * 100, body, unsafe);
      break;
    case 1:
      if (unsafe && !mw::s3detail::upload_id(body).empty()) std::abort();
      break;
    default:
      try {
        mw::s3detail::check_completion(body);
        if (unsafe) std::abort();
      } catch (const mw::S3Error &) {
      }
  }
  if (unsafe) {
    try {
      mw::s3detail::parse_xml(body);
      std::abort();
    } catch (const mw::s3detail::UnsafeXml &) {
    }
  }
  return 0;
}
