// What the document handlers need of the project reference assets: the handlers that
// answer a documents list or a workspace state attach them through this store. The
// documents themselves come from the document service, which the handlers take directly.
//
//   Workspace group = NewWorkspace(documents, tests, assets);
#pragma once

#include <string_view>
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

}  // namespace pluvo::http::documents
