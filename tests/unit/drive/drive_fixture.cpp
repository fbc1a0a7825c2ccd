/*
 * Defines DriveTest's out-of-line parts: the suite-wide peer pointer, token reading, and byte
 * access to the shared bucket.
 */
#include "drive_fixture.h"

#include "s3/s3.h"
#include "util/secret.h"

namespace mw::test {

S3Peer* DriveTest::peer_ = nullptr;

std::string DriveTest::drive_token_of(const Json& c) {
  std::string v = c.value("drive_token", std::string());
  // A stored-form token is unprotected through the in-memory credential store; a plain token is
  // returned unchanged.
  return is_stored_form(v) ? unprotect(v, sys) : v;
}

namespace {
S3 shared_bucket(S3Peer& p) {
  return S3(Json{{"endpoint", p.endpoint()},
                 {"bucket", "testbucket"},
                 {"access_key", p.key()},
                 {"secret_key", p.secret()}});
}
}  // namespace

std::string DriveTest::object(const std::string& key) {
  return shared_bucket(*peer_).get_bytes(key);
}

void DriveTest::put_object(const std::string& key, const std::string& bytes) {
  shared_bucket(*peer_).put_bytes(key, bytes);
}

}  // namespace mw::test
