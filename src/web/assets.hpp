// The page and its assets, built into the program: web/assets, the bundled
// script and the documents the page links to (platform/embedded.hpp).
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "error.hpp"

namespace runsift::web {

struct Asset {
  std::string_view bytes;
  std::string_view type;  // the Content-Type it is sent with
};

// The built-in file at the request path: "/" is web/index.html, any other
// path "web/<path>". Fails for a path without a built-in file.
Result<Asset> FindAsset(std::string_view path);

}  // namespace runsift::web
