// The normal forms of agent UI events. Every event is put into semantic form (turn, item
// and phase filled in) before the chat view folds it, and into stored form (id, identity,
// type and time as well) before a journal keeps it.
//
//   PLUVO_ASSIGN_OR_RETURN(agentcontracts::AgentEvent stored,
//                          agentevents::NormalizeAgentEventForPersistence(std::move(event)));
//   auto [session, project, run, tag] = agentevents::NormalizeAgentEventContext(s, p, r, t);
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"

namespace pluvo::service::agentevents {

inline constexpr std::string_view kDefaultAgentTag = "Quorvel Pluvo Agent";
inline constexpr std::string_view kEventIDPrefix = "event";

// The run identity a bus fills into the events it publishes.
struct AgentEventContext {
  std::string session_id;
  std::string project_id;
  std::string run_id;
  std::string agent_tag;

  bool operator==(const AgentEventContext&) const = default;
};

// Session, run and tag trimmed, the project id cleaned; a blank tag is kDefaultAgentTag.
[[nodiscard]] AgentEventContext NormalizeAgentEventContext(std::string_view session_id,
                                                           std::string_view project_id,
                                                           std::string_view run_id,
                                                           std::string_view agent_tag);

// Turn, item and phase trimmed; a missing turn is the run (else the session), a missing
// item is inferred from the runtime payload, the id or the sequence, and a missing phase
// from the type.
[[nodiscard]] agentcontracts::AgentEvent NormalizeAgentEventSemantics(
    agentcontracts::AgentEvent event);

// The stored form: a blank id becomes a fresh "event-" id, the project id is cleaned,
// session, run and type are trimmed (a blank type is "agent.activity"), a blank time is
// now, then the semantic form. Ids key journals and outboxes, so when the random source
// fails the event fails instead of taking a guessable id.
[[nodiscard]] Result<agentcontracts::AgentEvent> NormalizeAgentEventForPersistence(
    agentcontracts::AgentEvent event);

// A fresh event id: "event-" and 16 lowercase hexadecimal digits.
[[nodiscard]] Result<std::string> NewAgentEventID();

}  // namespace pluvo::service::agentevents
