// StaticTree: a read-only tree of files held in memory, such as the web client compiled
// into the executable. Names are relative, "/"-separated and clean ("assets/app.js");
// directories exist through the files below them. A sub-tree shares the files.
//
//   PLUVO_ASSIGN_OR_RETURN(StaticTree tree, StaticTree::FromFiles({{"index.html", page}}));
//   if (const StaticFile* file = tree.Find("index.html")) Send(file->data);
//   PLUVO_ASSIGN_OR_RETURN(StaticTree assets, tree.Sub("assets"));
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/result.h"

namespace pluvo::http::system {

struct StaticFile {
  std::string_view data;  // owned by whoever built the tree (static for compiled-in files)
  std::string etag;       // a strong entity tag derived from the content
};

class StaticTree {
 public:
  StaticTree();  // empty

  // The bytes must outlive the tree and every copy of it. Fails on a name that is not a
  // clean relative path, and on a name given twice.
  [[nodiscard]] static Result<StaticTree> FromFiles(
      const std::vector<std::pair<std::string_view, std::string_view>>& files);

  // The file of that name, or nullptr (directories and missing names alike).
  const StaticFile* Find(std::string_view name) const;
  // "." and every directory that holds a file.
  bool IsDir(std::string_view name) const;

  // The tree below dir ("." gives this tree); fails when dir is not a clean relative path.
  [[nodiscard]] Result<StaticTree> Sub(std::string_view dir) const;

 private:
  using Files = std::map<std::string, StaticFile, std::less<>>;
  StaticTree(std::shared_ptr<const Files> files, std::string prefix)
      : files_(std::move(files)), prefix_(std::move(prefix)) {}

  std::shared_ptr<const Files> files_;
  std::string prefix_;  // "" or "dir/"
};

}  // namespace pluvo::http::system
