#include "services/server/internal/service/runtimemanager/catalog/trees.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "packages/base/confined_root.h"
#include "packages/base/format.h"
#include "services/server/internal/service/runtimemanager/catalog/runtime_catalog.h"

namespace pluvo::service::runtimemanager::catalog {
namespace {

constexpr size_t kMaxCatalogFileBytes = size_t{128} << 20;

Error PathError(std::string_view op, std::string_view name, const Error& reason) {
  return Errorf("%s %s: %w", op, name, reason);
}

// The files compiled in, each named by its path below the catalog's root.
class EmbeddedTree final : public Tree {
 public:
  Result<std::vector<TreeEntry>> ReadDir(std::string_view name) const override {
    if (!ValidTreePath(name)) return PathError("readdir", name, kErrInvalidPath);
    const std::string prefix = name == "." ? "" : std::string(name) + "/";
    std::map<std::string, bool> found;
    for (std::string_view file : runtime_catalog::FileNames()) {
      if (!file.starts_with(prefix)) continue;
      std::string_view rest = file.substr(prefix.size());
      const size_t slash = rest.find('/');
      found[std::string(rest.substr(0, slash))] |= slash != std::string_view::npos;
    }
    if (found.empty() && name != ".") return PathError("readdir", name, kErrNotExist);
    std::vector<TreeEntry> out;
    for (auto& [entry, directory] : found) out.push_back({entry, directory});
    return out;
  }
  Result<std::string> ReadFile(std::string_view name) const override {
    if (!ValidTreePath(name)) return PathError("open", name, kErrInvalidPath);
    std::optional<std::string_view> bytes = runtime_catalog::File(name);
    if (!bytes) return PathError("open", name, kErrNotExist);
    return std::string(*bytes);
  }
};

class DirTree final : public Tree {
 public:
  explicit DirTree(std::string dir) : dir_(std::move(dir)) {}
  Result<std::vector<TreeEntry>> ReadDir(std::string_view name) const override {
    if (!ValidTreePath(name)) return PathError("readdir", name, kErrInvalidPath);
    PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(dir_));
    PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, root.ReadDir(name));
    std::vector<TreeEntry> out;
    for (DirEntry& e : entries) out.push_back({std::move(e.name), e.type == FileType::kDirectory});
    return out;
  }
  Result<std::string> ReadFile(std::string_view name) const override {
    if (!ValidTreePath(name) || name == ".") return PathError("open", name, kErrInvalidPath);
    PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(dir_));
    return root.ReadFile(name, kMaxCatalogFileBytes);
  }

 private:
  std::string dir_;
};

class MergedTree final : public Tree {
 public:
  MergedTree(std::shared_ptr<const Tree> root,
             std::map<std::string, std::shared_ptr<const Tree>, std::less<>> owners,
             std::vector<TreeEntry> entries)
      : root_(std::move(root)), owners_(std::move(owners)), entries_(std::move(entries)) {}

  Result<std::vector<TreeEntry>> ReadDir(std::string_view name) const override {
    if (!ValidTreePath(name)) return PathError("readdir", name, kErrInvalidPath);
    if (name == ".") return entries_;
    PLUVO_ASSIGN_OR_RETURN(const Tree* owner, Owner("readdir", name));
    return owner->ReadDir(name);
  }
  Result<std::string> ReadFile(std::string_view name) const override {
    if (!ValidTreePath(name)) return PathError("open", name, kErrInvalidPath);
    if (name == ".") return root_->ReadFile(name);
    PLUVO_ASSIGN_OR_RETURN(const Tree* owner, Owner("open", name));
    return owner->ReadFile(name);
  }

 private:
  Result<const Tree*> Owner(std::string_view op, std::string_view name) const {
    auto it = owners_.find(name.substr(0, name.find('/')));
    if (it == owners_.end()) return PathError(op, name, kErrNotExist);
    return it->second.get();
  }

  std::shared_ptr<const Tree> root_;
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> owners_;
  std::vector<TreeEntry> entries_;
};

}  // namespace

bool ValidTreePath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::shared_ptr<const Tree>> FS() {
  static const std::shared_ptr<const Tree> tree = std::make_shared<EmbeddedTree>();
  return tree;
}

std::shared_ptr<const Tree> DirectoryTree(std::string dir) {
  return std::make_shared<DirTree>(std::move(dir));
}

Result<std::shared_ptr<const Tree>> Merge(const std::vector<std::shared_ptr<const Tree>>& sources) {
  if (sources.empty()) return Error("catalog source missing");
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> owners;
  std::vector<TreeEntry> entries;
  for (const std::shared_ptr<const Tree>& source : sources) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<TreeEntry> top, source->ReadDir("."));
    for (TreeEntry& entry : top) {
      if (!owners.emplace(entry.name, source).second) {
        return Errorf("catalog resource conflict: %s", entry.name);
      }
      entries.push_back(std::move(entry));
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  return std::shared_ptr<const Tree>(
      std::make_shared<MergedTree>(sources.front(), std::move(owners), std::move(entries)));
}

}  // namespace pluvo::service::runtimemanager::catalog
