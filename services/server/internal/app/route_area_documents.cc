#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/workspace/agent_selections.h"
#include "services/server/internal/http/workspace/document_exchange_handlers.h"
#include "services/server/internal/http/workspace/document_history_handlers.h"
#include "services/server/internal/http/workspace/document_operations.h"
#include "services/server/internal/http/workspace/document_tool_approvals.h"
#include "services/server/internal/http/workspace/section_folder_handlers.h"
#include "services/server/internal/http/workspace/stores.h"
#include "services/server/internal/http/workspace/workspace.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/documents/records/version_conflict.h"

namespace pluvo::app {

http::router::AreaBuilder DocumentRouteArea(
    std::shared_ptr<service::workspacestate::Service> state) {
  return [state = std::move(state)](http::router::Handlers& handlers) {
    handlers.document_operations = http::workspace::NewDocumentOperations();
    if (!state || !state->Documents()) return;
    // The project reference assets join the answers once their store is assembled.
    handlers.workspace = http::workspace::NewWorkspace(
        http::workspace::NewServiceWorkspaceStore(state->Documents()),
        {.is_not_found = repository::IsRecordNotFound,
         .is_version_conflict = service::documents::records::IsWorkspaceVersionConflict});
    handlers.sections_and_folders =
        http::workspace::NewSectionsAndFolders(state->Documents(), repository::IsRecordNotFound);
    handlers.document_exchange = http::workspace::NewDocumentExchange(
        state->Documents(),
        {.is_not_found = repository::IsRecordNotFound,
         .is_version_conflict = service::documents::records::IsWorkspaceVersionConflict});
    handlers.document_history = http::workspace::NewDocumentHistory(
        state->Documents(),
        {.is_not_found = repository::IsRecordNotFound,
         .is_version_conflict = service::documents::records::IsWorkspaceVersionConflict});
    if (state->Approvals()) {
      handlers.document_tool_approvals = http::workspace::NewDocumentToolApprovals(
          state->Approvals(), repository::IsRecordNotFound);
    }
    if (std::shared_ptr<service::selections::Service> selections = state->Selections()) {
      handlers.agent_selections =
          http::workspace::NewAgentSelections(selections, repository::IsRecordNotFound)
              .WithAccountStore([selections](std::string_view account) {
                return selections->ForAccount(account);
              });
    }
  };
}

}  // namespace pluvo::app
