// Folder on every system: the walk and the whole-file read, built on the
// system's steps of folder_system.hpp.
#include "platform/folder.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/folder_system.hpp"

namespace runsift::platform {

namespace {

namespace sys = folder_system;

constexpr std::string_view kRoot = ".";

Error OpError(std::string_view op, std::string_view path, std::string_view cause) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += cause;
  return Error(std::move(text));
}

// relative taken apart into names, without empty and "." names; an error (its
// cause alone) for a path that would leave the root (absolute, or with a ".."
// name) or that the system refuses.
Result<sys::Path> Clean(std::string_view relative) {
  if (!relative.empty() && sys::kSeparators.find(relative[0]) != std::string_view::npos) {
    return {{}, Error(std::string(sys::kLeaves))};
  }
  if (std::string_view cause = sys::PathCause(relative); !cause.empty()) {
    return {{}, Error(std::string(cause))};
  }
  sys::Path path;
  while (!relative.empty()) {
    size_t cut = relative.find_first_of(sys::kSeparators);
    std::string_view name = relative.substr(0, cut);
    relative.remove_prefix(cut == std::string_view::npos ? relative.size() : cut + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return {{}, Error(std::string(sys::kLeaves))};
    if (std::string_view cause = sys::NameCause(name); !cause.empty()) {
      return {{}, Error(std::string(cause))};
    }
    if (!path.text.empty()) path.text += '/';
    path.text += name;
    path.names.emplace_back(name);
  }
  if (path.text.empty()) path.text = std::string(kRoot);
  return {std::move(path), {}};
}

std::string Join(const std::string& folder, std::string_view name) {
  if (folder == kRoot) return std::string(name);
  std::string path = folder;
  path += '/';
  path += name;
  return path;
}

class SystemFolder final : public Folder {
 public:
  SystemFolder(std::string path, std::unique_ptr<sys::Root> root)
      : path_(std::move(path)), root_(std::move(root)) {}

  void Walk(std::string_view start, const std::function<bool(const FolderEntry&)>& visit,
            const std::function<void(const Error&)>& unlisted) const override;
  using Folder::ReadFile;
  Error ReadFile(std::string_view relative, std::string& buffer,
                 const std::function<void(uint64_t size)>& before_read) const override;
  Error Close() override;

 private:
  const std::string path_;  // as given to Open, for messages
  const std::unique_ptr<sys::Root> root_;
};

void SystemFolder::Walk(std::string_view start,
                        const std::function<bool(const FolderEntry&)>& visit,
                        const std::function<void(const Error&)>& unlisted) const {
  auto [clean, err] = Clean(start);
  if (err) return;
  std::optional<sys::Entry> first = root_->Examine(clean);
  if (!first) return;
  // The start itself may be a link to a folder below the root (Windows
  // follows none).
  EntryKind kind = first->kind;
  if (first->link && root_->OpensAsFolder(clean)) kind = EntryKind::kFolder;
  // Entries still to visit, the next one at the back.
  std::vector<FolderEntry> pending{{std::move(clean.text), kind, first->size, first->modified}};
  while (!pending.empty()) {
    FolderEntry entry = std::move(pending.back());
    pending.pop_back();
    if (!visit(entry)) return;
    if (entry.kind != EntryKind::kFolder) continue;
    // A listed name the system would not take back in a path (Windows: one
    // ending in ".") is shown but not listed.
    Result<sys::Path> folder = Clean(entry.path);
    if (folder.err) continue;
    std::vector<FolderEntry> children;
    std::string cause = root_->List(folder.value, true, [&](sys::Entry&& child) {
      children.push_back({Join(entry.path, child.name), child.kind, child.size, child.modified});
    });
    if (!cause.empty()) unlisted(OpError("list", entry.path, cause));
    // Siblings share their folder's prefix, so path order is name order.
    std::sort(children.begin(), children.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.path < b.path; });
    std::move(children.rbegin(), children.rend(), std::back_inserter(pending));
  }
}

Error SystemFolder::ReadFile(std::string_view relative, std::string& buffer,
                             const std::function<void(uint64_t size)>& before_read) const {
  buffer.clear();
  auto [clean, err] = Clean(relative);
  if (err) return OpError("open", relative, err.message());
  auto [file, open_err] = root_->Open(clean);
  if (open_err) return OpError("open", relative, open_err.message());
  auto [size, size_err] = file->Size();
  if (size_err) return OpError("read", relative, size_err.message());
  if (size > kMaxFileBytes) return OpError("read", relative, "file too large");
  if (before_read) before_read(size);

  // One byte beyond the size lets the read that meets the end do so without
  // growing the buffer; a file that grew meanwhile is read to its new end.
  const auto expected = static_cast<size_t>(size);
  buffer.resize(expected + 1);
  size_t filled = 0;
  for (;;) {
    if (filled > kMaxFileBytes) {
      buffer.resize(filled);
      return OpError("read", relative, "file too large");
    }
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    auto [got, read_err] = file->Read(buffer.data() + filled, buffer.size() - filled);
    if (read_err) {
      buffer.resize(filled);
      return OpError("read", relative, read_err.message());
    }
    if (got == 0) break;
    filled += got;
    // A read that stops at the size the file had when opened has met its
    // end: had the file grown, the byte to spare would have been filled.
    if (filled == expected && filled < buffer.size()) break;
  }
  buffer.resize(filled);
  return {};
}

Error SystemFolder::Close() {
  if (Error err = root_->Close()) return OpError("close", path_, err.message());
  return {};
}

}  // namespace

Result<std::unique_ptr<Folder>> Folder::Open(const std::string& path, Resolution resolution) {
  std::string shown = path.empty() ? std::string(kRoot) : path;
  auto [root, err] = sys::OpenRoot(shown, resolution);
  if (err) return {nullptr, OpError("open", shown, err.message())};
  return {std::make_unique<SystemFolder>(std::move(shown), std::move(root)), {}};
}

}  // namespace runsift::platform
