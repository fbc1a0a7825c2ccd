// A process id that names no process, for tests of stale records.
#pragma once

namespace mw::test {

// The id of a child that has ended and been reaped, checked to name no process at the
// moment of return. A fixed "large" number is no such id: the system's id range may
// reach it, and any id may be in use.
long dead_pid();

}  // namespace mw::test
