// The C library's character type set to UTF-8 for the whole process, so that libraries
// which convert names through it (libarchive's tar and zip member names) keep Chinese
// names intact instead of mangling them in the "C" locale.
#pragma once

namespace mw {

// Call once at start-up, before any thread starts. False when the system refuses a
// UTF-8 locale (older Windows C runtimes do); the process then keeps its locale.
bool use_utf8_locale();

}  // namespace mw
