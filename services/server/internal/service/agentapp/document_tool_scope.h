// The document scope of an agent run, as the agent application answers it for the document
// tools (AgentApplication::DocumentToolScope).
#pragma once

#include "services/server/internal/service/agentcontracts/document_tool_scope.h"

namespace pluvo::service::agentapp {

using AgentDocumentToolScope = agentcontracts::AgentDocumentToolScope;

}  // namespace pluvo::service::agentapp
