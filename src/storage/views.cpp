#include "storage/views.hpp"

#include "platform/embedded.hpp"
#include "spool/spool.hpp"
#include "storage/sqlite.hpp"

namespace runsift::storage {
namespace {

// The extension of path: from its last "." that lies after the last "/" or
// "\", or empty.
std::string_view Extension(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t separator = path.find_last_of("/\\");
  if (dot == std::string_view::npos) return {};
  if (separator != std::string_view::npos && dot < separator) return {};
  return path.substr(dot);
}

}  // namespace

std::string ViewName(std::string_view path) {
  std::string name;
  bool first = true;
  for (size_t slash = path.find('/'); slash != std::string_view::npos;) {
    size_t next = path.find('/', slash + 1);
    if (!first) name += '_';
    first = false;
    name += path.substr(slash + 1, next == std::string_view::npos ? next : next - slash - 1);
    slash = next;
  }
  std::string_view extension = Extension(path);
  if (name.ends_with(extension)) name.resize(name.size() - extension.size());
  return name;
}

Error AddView(Pool& conn, std::string_view name, std::string_view select) {
  auto [lease, err] = conn.Acquire();
  if (err) return err;
  std::string view = sqlite::QuoteIdentifier("_" + std::string(name));
  // The line break ends a comment on the text's last line. SQLite resolves
  // the names a view uses only when the view is read, so the script reads it
  // once: a view over a missing table or column fails here, not later.
  std::string script = "BEGIN;\nDROP VIEW IF EXISTS " + view + ";\nCREATE VIEW " + view + " AS\n" +
                       std::string(select) + "\n;\nSELECT * FROM " + view + " LIMIT 0;\nCOMMIT;";
  err = lease->Exec(script);
  if (err && lease->InTransaction()) (void)lease->Exec("ROLLBACK;");
  return err;
}

Error SetupViews(Pool& conn) {
  platform::embedded::Walk("views", [&conn](const platform::embedded::Entry& entry) {
    if (entry.folder) return;
    std::string name = ViewName(entry.path);
    auto [text, err] = platform::embedded::Read(entry.path);
    if (!err) err = AddView(conn, name, text);
    if (err) spool::Warn("view {}: {}\n", name, err.message());
  });
  return {};
}

}  // namespace runsift::storage
