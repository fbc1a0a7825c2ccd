// The narrowing structures behind DB::search, private to this unit.
#pragma once

struct sqlite3;

namespace mw::localdb {

// Creates what search needs where it is missing, inside the caller's
// transaction. A file made before they existed gets every row listed for the
// refresh.
void create_search_index(sqlite3* h);

}  // namespace mw::localdb
