/*
 * Builds the file tree from the compiled-in files once and hands out copies that share it.
 */
#include "services/server/internal/http/webassets/web_client.h"

#include <string_view>
#include <utility>
#include <vector>

#include "services/server/internal/http/webassets/dist.h"

namespace pluvo::http::webassets {

Result<system::StaticTree> WebClientTree() {
  // Initialized once, on the first call, even with several threads; a failure is kept too.
  static const Result<system::StaticTree> tree = [] {
    std::vector<std::pair<std::string_view, std::string_view>> files;
    for (std::string_view name : dist::FileNames()) {
      files.emplace_back(name, *dist::File(name));
    }
    return system::StaticTree::FromFiles(files);
  }();
  return tree;
}

}  // namespace pluvo::http::webassets
