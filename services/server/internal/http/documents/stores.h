// What the document handlers need of the project reference assets: the handlers that
// answer a documents list or a workspace state attach them through this store. The
// documents themselves come from the document service, which the handlers take directly.
//
//   Workspace group = NewWorkspace(documents, tests, assets);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/documentrecords/workspace_state.h"

namespace pluvo::http::documents {

namespace records = service::documentrecords;

class WorkspaceProjectAssetStore {
 public:
  virtual ~WorkspaceProjectAssetStore() = default;
  [[nodiscard]] virtual Result<std::vector<records::ProjectAssetRecord>> List(
      const Context& ctx, std::string_view project_id) const = 0;
};

// The project's assets as a write's answer shows them, read before the write (which does not
// change them): read after it, a failure would be answered for a write that was kept. None
// without a store or a project.
inline Result<std::optional<std::vector<records::ProjectAssetRecord>>> AssetsBeforeWrite(
    const WorkspaceProjectAssetStore* store, const Context& ctx, const std::string& project_id) {
  if (store == nullptr || project_id.empty()) {
    return std::optional<std::vector<records::ProjectAssetRecord>>();
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<records::ProjectAssetRecord> listed,
                         store->List(ctx, project_id));
  return std::optional<std::vector<records::ProjectAssetRecord>>(std::move(listed));
}

}  // namespace pluvo::http::documents
