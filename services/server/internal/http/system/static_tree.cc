/*
 * Stores the files once in an ordered map and gives each tree a prefix, so a sub-tree is the same
 * map seen from another starting point. Copies and sub-trees share the map, which is not changed
 * after FromFiles returns.
 */
#include "services/server/internal/http/system/static_tree.h"

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::http::system {

namespace {

// Validators of compiled-in files only have to tell versions of one file apart.
std::string ContentETag(std::string_view data) {
  // 32 hex digits keep 128 bits of the hash; the quotes are part of the HTTP tag syntax.
  return "\"" + crypto::Sha256Hex(data).substr(0, 32) + "\"";
}

}  // namespace

// An empty map rather than a null pointer, so lookups need no check.
StaticTree::StaticTree() : files_(std::make_shared<const Files>()) {}

Result<StaticTree> StaticTree::FromFiles(
    const std::vector<std::pair<std::string_view, std::string_view>>& files) {
  auto map = std::make_shared<Files>();
  for (const auto& [name, data] : files) {
    if (name == "." || !filepath::ValidPath(name)) {
      return Errorf("static file name %q is not a clean relative path", name);
    }
    if (!map->emplace(std::string(name), StaticFile{data, ContentETag(data)}).second) {
      return Errorf("static file %q given twice", name);
    }
  }
  return StaticTree(std::move(map), "");
}

const StaticFile* StaticTree::Find(std::string_view name) const {
  if (name == "." || !filepath::ValidPath(name)) return nullptr;
  auto it = files_->find(prefix_ + std::string(name));
  return it == files_->end() ? nullptr : &it->second;
}

bool StaticTree::IsDir(std::string_view name) const {
  if (name == ".") return true;
  if (!filepath::ValidPath(name)) return false;
  // Keys below a directory sort together, so the first key not less than "assets/" decides; the
  // slash keeps "asset" from matching "assets/app.js".
  std::string dir = prefix_ + std::string(name) + "/";
  auto it = files_->lower_bound(dir);
  return it != files_->end() && strings::HasPrefix(it->first, dir);
}

Result<StaticTree> StaticTree::Sub(std::string_view dir) const {
  if (!filepath::ValidPath(dir)) return Errorf("sub-tree %q is not a clean relative path", dir);
  if (dir == ".") return *this;
  // Prefixes add up: "img" below "assets/" gives "assets/img/". A directory without files is no
  // error.
  return StaticTree(files_, prefix_ + std::string(dir) + "/");
}

}  // namespace pluvo::http::system
