// AgentEventBus: a publisher bound to one session, project, run and agent tag. It fills
// what an event lacks from that context and hands the event to its publish function on the
// caller's thread. Holds nothing mutable, so any thread may publish through one bus.
//
//   agentevents::AgentEventBus bus(
//       agentevents::NormalizeAgentEventContext(s, p, r, tag),
//       [&](agentcontracts::AgentEvent e) { broker.Publish(std::move(e)); });
//   PLUVO_TRY(bus.PublishEvent(event));
#pragma once

#include <functional>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/agentevents/normalize.h"
#include "services/server/internal/service/projects/project_brief.h"

namespace pluvo::service::agentevents {

inline constexpr std::string_view kProjectBriefUpdatedMessage = "项目设定已更新。";

using PublishFunc = std::function<void(agentcontracts::AgentEvent)>;

class AgentEventBus {
 public:
  // The context is taken as given; NormalizeAgentEventContext cleans it.
  AgentEventBus(AgentEventContext context, PublishFunc publish)
      : context_(std::move(context)), publish_(std::move(publish)) {}

  // Exactly empty ids, identity fields and time are filled (blanks are kept), the
  // document-edit and document-selection payloads get the run and tag they lack, then the
  // semantic form. Fails only when a fresh id cannot be made.
  [[nodiscard]] Result<agentcontracts::AgentEvent> Decorate(agentcontracts::AgentEvent event) const;

  // Decorates and publishes; a bus without a publish function does nothing. A failed
  // decoration publishes nothing and is returned.
  [[nodiscard]] Error PublishEvent(agentcontracts::AgentEvent event) const;

  // A brief event with the standard message, filled in from the context.
  [[nodiscard]] Error PublishProjectBriefUpdated(std::string_view project_id,
                                                 const projects::ProjectBrief& brief) const;

  const AgentEventContext& context() const { return context_; }

 private:
  AgentEventContext context_;
  PublishFunc publish_;
};

// A "project.brief.updated" event with a fresh id, the cleaned project id, the message
// (kProjectBriefUpdatedMessage when blank), a copy of the brief and the current time;
// no session and no run.
[[nodiscard]] Result<agentcontracts::AgentEvent> NewProjectBriefUpdatedEvent(
    std::string_view project_id, std::string_view message, const projects::ProjectBrief& brief);

}  // namespace pluvo::service::agentevents
