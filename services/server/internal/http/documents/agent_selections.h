// AgentSelections: the handlers through which the web client lists the pending selection
// cards of a project or of the account-wide agent (the empty project id), reads one card
// and posts the user's decision. A request whose context carries an account works on that
// account's store when a factory is set, so another account's cards look missing.
//
//   AgentSelections group = NewAgentSelections(selections, repository::IsRecordNotFound)
//       .WithAccountStore([selections](std::string_view account) {
//         return selections->ForAccount(account);
//       });
//   api.Get("/agent/selections", [group](auto& req, auto& w) {
//     group.HandleListGlobalAgentSelections(req, w);
//   });
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/documents/workspace_errors.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::http::documents {

using AgentSelectionStore = service::selections::SelectionStore;
using AgentSelectionStoreFactory =
    std::function<std::shared_ptr<AgentSelectionStore>(std::string_view account_id)>;

class AgentSelections {
 public:
  AgentSelections(std::shared_ptr<AgentSelectionStore> store, ErrorPredicate is_not_found);

  // A copy that asks the factory for the store of the request's account.
  [[nodiscard]] AgentSelections WithAccountStore(AgentSelectionStoreFactory factory) const;

  // GET /projects/:projectId/agent/selections[/:selectionId] and POST .../decision.
  void HandleListAgentSelections(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGetAgentSelection(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDecideAgentSelection(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // The same under /agent/selections for the account-wide agent.
  void HandleListGlobalAgentSelections(httpserver::Request& req,
                                       httpserver::ResponseWriter& w) const;
  void HandleGetGlobalAgentSelection(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDecideGlobalAgentSelection(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<AgentSelectionStore> ForContext(const httpserver::Request& req) const;
  void ListAgentSelections(httpserver::Request& req, httpserver::ResponseWriter& w,
                           const std::string& project_id) const;
  void GetAgentSelection(httpserver::Request& req, httpserver::ResponseWriter& w,
                         const std::string& project_id) const;
  void DecideAgentSelection(httpserver::Request& req, httpserver::ResponseWriter& w,
                            const std::string& project_id) const;

  AgentSelectionStoreFactory account_store_;
  std::shared_ptr<AgentSelectionStore> store_;
  ErrorPredicate is_not_found_;
};

[[nodiscard]] AgentSelections NewAgentSelections(std::shared_ptr<AgentSelectionStore> store,
                                                 ErrorPredicate is_not_found);

}  // namespace pluvo::http::documents
