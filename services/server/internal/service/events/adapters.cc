/*
 * Implements the publishers that producers hold through EventPublisher, whose calls return
 * nothing. Bus hands each event to the wrapped agent event bus and turns a returned error into a
 * warning, so a producer carries on after a failure. The two factories return null when their
 * inputs cannot make a publisher, so callers test the pointer once before publishing. The HTTP
 * publisher is wrapped in an adapter that owns it.
 */
#include "services/server/internal/service/events/adapters.h"

#include "packages/base/log.h"
#include "services/server/internal/service/agentevents/normalize.h"

namespace pluvo::service::events {
namespace {

// Gives HTTPEventPublisher the EventPublisher interface by owning and forwarding to it.
class HTTPEventPublisherAdapter final : public EventPublisher {
 public:
  explicit HTTPEventPublisherAdapter(std::unique_ptr<HTTPEventPublisher> publisher)
      : publisher_(std::move(publisher)) {}
  void PublishEvent(const AgentEvent& event) override { publisher_->PublishEvent(event); }

 private:
  std::unique_ptr<HTTPEventPublisher> publisher_;
};

}  // namespace

Result<AgentEvent> NormalizeLiveAgentEvent(AgentEvent event) {
  return agentevents::NormalizeAgentEventForPersistence(std::move(event));
}

// The session and run in the warning come from the bus context, not from the event, which may have
// left them blank.
void Bus::PublishEvent(const AgentEvent& event) {
  if (Error err = bus_.PublishEvent(event)) {
    Log().Warn("agent event publishing failed", {{"type", event.type},
                                                 {"session_id", bus_.context().session_id},
                                                 {"run_id", bus_.context().run_id},
                                                 {"error", err}});
  }
}

void Bus::PublishProjectBriefUpdated(std::string_view project_id, std::string_view medium,
                                     std::string_view genre, std::string_view pacing,
                                     std::string_view audience, std::string_view tone,
                                     std::string_view references, std::string_view notes,
                                     std::string_view updated_at) {
  // The arguments are views, so the brief takes its own copies. The project id travels beside the
  // brief and may differ from the one in the bus context.
  const projects::ProjectBrief brief{
      .medium = std::string(medium),
      .genre = std::string(genre),
      .pacing = std::string(pacing),
      .audience = std::string(audience),
      .tone = std::string(tone),
      .references = std::string(references),
      .notes = std::string(notes),
      .updated_at = std::string(updated_at),
  };
  if (Error err = bus_.PublishProjectBriefUpdated(project_id, brief)) {
    Log().Warn("agent event publishing failed", {{"type", agentcontracts::kTypeProjectBriefUpdated},
                                                 {"session_id", bus_.context().session_id},
                                                 {"run_id", bus_.context().run_id},
                                                 {"error", err}});
  }
}

std::unique_ptr<Bus> NewBus(std::string_view session_id, std::string_view project_id,
                            std::string_view run_id, std::string_view agent_tag,
                            agentevents::PublishFunc publish) {
  // Tested before the function is moved into the bus; an empty one would only fail later, when
  // first called.
  if (!publish) return nullptr;
  return std::make_unique<Bus>(agentevents::AgentEventBus(
      agentevents::NormalizeAgentEventContext(session_id, project_id, run_id, agent_tag),
      std::move(publish)));
}

std::unique_ptr<EventPublisher> NewHTTPEventPublisherFromConfig(std::string_view base_url,
                                                                std::string_view token) {
  std::unique_ptr<HTTPEventPublisher> publisher = NewHTTPEventPublisher(base_url, token);
  // Without this test the adapter would wrap a null pointer: callers would get a publisher that
  // looks usable and dereferences null on the first event.
  if (!publisher) return nullptr;
  return std::make_unique<HTTPEventPublisherAdapter>(std::move(publisher));
}

}  // namespace pluvo::service::events
