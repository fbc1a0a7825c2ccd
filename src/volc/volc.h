// The balance of a Volcengine account: the billing API's QueryBalanceAcct action,
// signed with Volcengine's HMAC-SHA256 request signature.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/json.h"

namespace mw {

// A failed balance query. what() is `msg`.
class VolcError : public std::runtime_error {
 public:
  VolcError(int status, const std::string& msg, const std::string& code = "")
      : std::runtime_error(msg), status(status), msg(msg), code(code) {}
  int status;  // HTTP status; 200 for an error inside a successful answer; 0 local/connection
  std::string msg;
  std::string code;
};

namespace volc {

inline constexpr const char* SERVICE = "billing";
inline constexpr const char* REGION = "cn-beijing";
inline constexpr const char* VERSION_API = "2022-01-01";
inline constexpr const char* FIELDS[] = {"AccountID",    "AvailableBalance", "CashBalance",
                                         "CreditLimit",  "FreezeAmount",     "ArrearsBalance"};

// The billing endpoint's host (with an optional ":port"): MW_VOLC_HOST when set at
// the first call, else "open.volcengineapi.com". Read once per process.
const std::string& host();

struct Signed {
  std::string authorization;
  std::string date;  // "%Y%m%dT%H%M%SZ"
};

// Volcengine's request signature over method, path, query, the body and `time`
// (epoch seconds, UTC), for the header "Host: <host_name>".
Signed _sign(const std::string& ak, const std::string& sk, const std::string& method,
             const std::string& path, const std::string& query, std::string_view body,
             std::int64_t time, const std::string& host_name = host());

// The error to raise for an HTTP status and the raw answer.
VolcError _error(int status, std::string_view raw);

// The account balance: each name of FIELDS with the service's value ("" when the
// answer lacks it), then "ok": true. Raises VolcError.
Json query_balance(const std::string& ak, const std::string& sk);

}  // namespace volc
}  // namespace mw
