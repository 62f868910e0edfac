// The document scope of an agent run: the write target, focused document and selected text
// that the user sent with the message that started the run. Document tools ask for it by
// project, session and run, and get it only for the session's active run, so a tool call
// cannot borrow another run's scope. The agent application answers it and the MCP servers'
// tools check against it.
//
//   AgentDocumentToolScope scope{.target = AgentDocumentTarget{.document_id = "ep-01"}};
//   if (scope.target && scope.target->section_id.empty()) { /* the whole document */ }
#pragma once

#include <optional>
#include <string>

#include "services/server/internal/service/agentcontracts/message_request.h"

namespace pluvo::service::agentcontracts {

struct AgentDocumentToolScope {
  std::optional<AgentDocumentTarget> target;  // the node a node session works on; none otherwise
  std::string document_id;                    // the message's focused document, "" without one
  std::string selection_text;
};

}  // namespace pluvo::service::agentcontracts
