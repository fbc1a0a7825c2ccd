// Case folding of single code points, the same on every system.
#pragma once

namespace mw {

// The Unicode simple lower-case mapping of `cp`; `cp` itself when it has none.
char32_t lower_code_point(char32_t cp);

}  // namespace mw
