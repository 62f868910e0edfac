// ReferenceResolver: the workspace items a message points at (library assets, documents,
// sections) as the authorised resources of one run, each with its local file where it has
// one, its size and SHA-256. A failure releases what was already resolved.
//
//   ReferenceResolver resolver{.library = library, .documents = docs};
//   PLUVO_ASSIGN_OR_RETURN(std::vector<agentcontracts::AgentResource> resources,
//                          resolver.Resolve(ctx, "p1", request.references));
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentcontracts/message_request.h"
#include "services/server/internal/service/agentcontracts/run_request.h"

namespace pluvo::service::assetcatalog {
class Library;
namespace legacy {
class Service;
}  // namespace legacy
}  // namespace pluvo::service::assetcatalog
namespace pluvo::service::documents {
class Service;
}  // namespace pluvo::service::documents

namespace pluvo::service::agentapp::attachments {

inline constexpr size_t kMaxWorkspaceReferences = 120;

// The older per-project file catalog of a project.
using LegacyCatalogResolver = std::function<Result<std::shared_ptr<assetcatalog::legacy::Service>>(
    const Context& ctx, std::string_view project_id)>;

struct ReferenceResolver {
  std::shared_ptr<const assetcatalog::Library> library;  // may be empty
  std::shared_ptr<const documents::Service> documents;   // may be empty
  // Serves the assets the library does not manage; never for a signed-in account.
  LegacyCatalogResolver catalog;  // may be empty

  [[nodiscard]] Result<std::vector<agentcontracts::AgentResource>> Resolve(
      const Context& ctx, std::string_view project_id,
      const std::vector<agentcontracts::AgentReference>& references) const;
};

}  // namespace pluvo::service::agentapp::attachments
