// The document scope of an agent run: the write target, focused document and selected text
// that the user sent with the message that started the run. Document tools ask for it by
// project, session and run, and get it only for the session's active run, so a tool call
// cannot borrow another run's scope.
#pragma once

#include <optional>
#include <string>

#include "services/server/internal/service/agentcontracts/message_request.h"

namespace pluvo::service::agentapp {

struct AgentDocumentToolScope {
  std::optional<agentcontracts::AgentDocumentTarget> target;
  std::string document_id;  // the message's focused document, "" without one
  std::string selection_text;
};

}  // namespace pluvo::service::agentapp
