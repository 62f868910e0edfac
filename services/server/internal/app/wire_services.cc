// Module business: prompt packs, the prompt library, skills, capabilities, selections, workflows,
// flow runs and the agent event broker. So far only the broker is assembled: it journals every
// event it publishes through the workspace's chat journals.
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/events/broker.h"

namespace pluvo::app {

Error ApplicationAssembly::WireServices(const Context&, const kernel::ModuleContext&) {
  service::events::PersistFunc journal;
  if (workspace_state && workspace_state->Chat()) {
    journal = service::chat::AgentEventJournal(workspace_state->Chat());
  }
  agent_events = std::make_shared<service::events::AgentEventBroker>(std::move(journal));
  return Error();
}

}  // namespace pluvo::app
