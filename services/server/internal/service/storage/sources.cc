// The categories, computed anew on every inventory and every preview: the runtime and
// project folders can change while the server runs.
#include <utility>

#include "services/server/internal/service/storage/service.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::storage {

Service::Service(Options options) : options_(std::move(options)) {
  if (options_.cache_max_bytes <= 0) options_.cache_max_bytes = kDefaultCacheMaxBytes;
  paths_.root = workspacepaths::ResolveWorkspaceDir(options_.workspace_root);
}

// The order here is the order of the answer, and scans address categories by their position in it.
// The callbacks run on the calling thread at each call, so two calls may return different lists.
std::vector<Source> Service::Sources() const {
  std::vector<Source> out = {
      {.id = kCategoryWorkspace, .roots = {paths_.root}},
      {.id = kCategoryDatabase, .roots = {paths_.DatabaseDir()}},
      {.id = kCategoryBrowser, .roots = {paths_.SessionDataDir()}},
      {.id = kCategoryDiagnostics, .roots = {paths_.DiagnosticsDir()}, .cleanable = true},
      {.id = kCategoryImageThumbnails,
       .roots = {paths_.ImageThumbnailCacheDir()},
       .cleanable = true},
      {.id = kCategoryMediaPosters, .roots = {paths_.MediaPosterCacheDir()}, .cleanable = true},
  };
  if (options_.runtime_root) {
    std::string runtime = options_.runtime_root();
    // An empty path means there is no runtime directory, and the category is left out altogether.
    if (!runtime.empty()) out.push_back({.id = kCategoryRuntime, .roots = {std::move(runtime)}});
  }
  if (options_.project_roots) {
    Result<std::vector<std::string>> projects = options_.project_roots();
    Source source{.id = kCategoryProjects};
    if (projects.ok()) {
      source.roots = std::move(projects).value();
    } else {
      // On failure the category stays, without roots but marked partial, so clients can tell
      // unknown projects from none. A successful empty list gives the same category without the
      // mark.
      source.partial = true;
    }
    out.push_back(std::move(source));
  }
  if (!options_.shell_updates_root.empty()) {
    out.push_back({.id = kCategoryApplicationUpdates, .roots = {options_.shell_updates_root}});
  }
  return out;
}

}  // namespace pluvo::service::storage
