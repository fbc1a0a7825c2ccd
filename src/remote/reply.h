// How the agent reads a reply of the service: the envelope and the error forms.
// Private to the remote unit (its tests and fuzz targets include it).
#pragma once
#include <string>

#include "util/json.h"

namespace mw::remote::detail {

// The reply object of a 2xx answer whose "ok" is true. Throws ApiError: with the
// status and the body's "error" (or a generic text) for a non-2xx answer, 502 for a
// body that is not a JSON object, 500 when "ok" is not true.
Json reply_of(int status, const std::string& body);

}  // namespace mw::remote::detail
