// Read-only trees of catalog files: the root catalog compiled into the server, the
// directory of a registered plug-in catalog snapshot, and the merge of several trees, in
// which every top-level name belongs to exactly one source. Names are slash-separated and
// relative; "." is the root.
//
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const Tree> root, FS());
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const Tree> all,
//                          Merge({root, DirectoryTree(snapshot_dir)}));
//   PLUVO_ASSIGN_OR_RETURN(std::string json, all->ReadFile("comfyui/project.json"));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::runtimemanager::catalog {

// Path errors read "<op> <name>: <reason>" and wrap one of these.
inline const Error kErrInvalidPath = Sentinel("invalid argument", ErrorKind::kInvalidInput);
inline const Error kErrNotExist = Sentinel("file does not exist", ErrorKind::kNotFound);

struct TreeEntry {
  std::string name;
  bool directory = false;
};

class Tree {
 public:
  virtual ~Tree() = default;
  // The entries of a directory, sorted by name.
  [[nodiscard]] virtual Result<std::vector<TreeEntry>> ReadDir(std::string_view name) const = 0;
  [[nodiscard]] virtual Result<std::string> ReadFile(std::string_view name) const = 0;
};

// Unrooted, slash-separated, without empty, "." or ".." elements; "." alone is the root.
bool ValidTreePath(std::string_view name);

// The root catalog: download-sources.json and runtime-source-settings.json, no project.
[[nodiscard]] Result<std::shared_ptr<const Tree>> FS();

// The files below dir; links are refused, never followed.
[[nodiscard]] std::shared_ptr<const Tree> DirectoryTree(std::string dir);

// The first source is the root; a top-level name in two sources fails "catalog resource
// conflict: <name>", no source "catalog source missing".
[[nodiscard]] Result<std::shared_ptr<const Tree>> Merge(
    const std::vector<std::shared_ptr<const Tree>>& sources);

}  // namespace pluvo::service::runtimemanager::catalog
