/*
 * Answers a request path with bytes built into the program, and picks their Content-Type from the
 * ending of the file name.
 */
#include "web/assets.hpp"

#include <string>

#include "platform/embedded.hpp"

namespace runsift::web {
namespace {

std::string_view ContentType(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".map", "application/json"},
      {".md", "text/plain; charset=utf-8"},
  };
  // The comparison is case-sensitive: "a.PNG" falls through to the generic type.
  for (const Type& t : kTypes) {
    if (path.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace

Result<Asset> FindAsset(std::string_view path) {
  // The path brings its own slash: "/app.js" becomes "web/app.js". The type is taken from this
  // name, so "/" is sent as HTML.
  std::string file = path == "/" ? "web/index.html" : "web" + std::string(path);
  auto [bytes, err] = platform::embedded::Read(file);
  if (err) return {{}, err};
  return {Asset{bytes, ContentType(file)}, {}};
}

}  // namespace runsift::web
