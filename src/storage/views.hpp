// The analysis views offered to the database at every start.
//
// Each built-in file below "views" (platform/embedded.hpp; the source folder
// storage/views) holds one select statement and becomes one view, named
// after the file's path: views/Cards/Best.sql gives the view _Cards_Best.
//
// Thread-safety: SetupViews and AddView run on the main thread during the
// database's start (storage::Open), before other threads use it.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "storage/pool.hpp"

namespace runsift::storage {

// Offers every built-in view to the open database of conn, in walk order. A view
// that cannot be read or that the engine refuses is logged as the warning
// "view <name>: <error>" and the walk goes on; the result is always success.
Error SetupViews(Pool& conn);

// Replaces the view "_<name>" of the database of conn with the select text: drops the view if it
// exists, creates it anew and reads it once (which finds missing tables and
// columns), in one transaction, so that a failure leaves the earlier view in
// place. Returns the engine's error, none on success.
Error AddView(Pool& conn, std::string_view name, std::string_view select);

// The view name of the built-in file at path (without the leading "_"): the
// path without its first name, "/" replaced by "_", without the extension
// ("views/Cards/Best.sql" gives "Cards_Best", "views/a.b.sql" gives "a.b").
std::string ViewName(std::string_view path);

}  // namespace runsift::storage
