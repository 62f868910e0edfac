// One publishing contract for every producer of agent UI events: EventPublisher. Broker
// puts the in-process broker behind it, Bus binds a publish function to one run's
// identity, and the HTTP adapter carries a child process's events to the server's
// internal events route. A producer without a run or without the internal API holds no
// publisher (a null pointer) and publishes nothing.
//
//   std::shared_ptr<events::Broker> hub = std::make_shared<events::Broker>(broker);
//   std::unique_ptr<events::Bus> bus = events::NewBus(s, p, r, tag,
//       [hub](AgentEvent e) { hub->Publish(std::move(e)); });
//   if (bus) bus->PublishEvent(event);
#pragma once

#include <memory>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/agentevents/event_bus.h"
#include "services/server/internal/service/events/broker.h"
#include "services/server/internal/service/events/http_event_publisher.h"

namespace pluvo::service::events {

// Takes agent events; never fails its caller. Safe to call from any thread.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual void PublishEvent(const AgentEvent& event) = 0;
};

// The broker as the application's publisher.
class Broker final : public EventPublisher {
 public:
  explicit Broker(std::shared_ptr<AgentEventBroker> broker) : broker_(std::move(broker)) {}

  [[nodiscard]] AgentEventSubscription Subscribe() { return broker_->Subscribe(); }
  // Publish of the broker.
  void PublishEvent(const AgentEvent& event) override { broker_->Publish(event); }
  void Publish(AgentEvent event) { broker_->Publish(std::move(event)); }
  [[nodiscard]] Error PublishChecked(AgentEvent event) {
    return broker_->PublishChecked(std::move(event));
  }
  [[nodiscard]] Error PublishPersisted(AgentEvent event) {
    return broker_->PublishPersisted(std::move(event));
  }

 private:
  std::shared_ptr<AgentEventBroker> broker_;
};

// The broker's normaliser of live events: the stored form, so that subscribers see what
// the journal keeps.
[[nodiscard]] Result<AgentEvent> NormalizeLiveAgentEvent(AgentEvent event);

// A publisher bound to one run. An event that cannot be decorated (no fresh id) is logged
// and dropped.
class Bus final : public EventPublisher {
 public:
  explicit Bus(agentevents::AgentEventBus bus) : bus_(std::move(bus)) {}

  void PublishEvent(const AgentEvent& event) override;
  // The "project.brief.updated" event of a saved brief, through the bus.
  void PublishProjectBriefUpdated(std::string_view project_id, std::string_view medium,
                                  std::string_view genre, std::string_view pacing,
                                  std::string_view audience, std::string_view tone,
                                  std::string_view references, std::string_view notes,
                                  std::string_view updated_at);

  const agentevents::AgentEventContext& context() const { return bus_.context(); }

 private:
  agentevents::AgentEventBus bus_;
};

// Null without a publish function; otherwise a bus whose context is the four values as
// NormalizeAgentEventContext cleans them.
[[nodiscard]] std::unique_ptr<Bus> NewBus(std::string_view session_id, std::string_view project_id,
                                          std::string_view run_id, std::string_view agent_tag,
                                          agentevents::PublishFunc publish);

// Null when the URL or the token is blank; otherwise a publisher that posts every event
// to the internal events route, logging what fails.
[[nodiscard]] std::unique_ptr<EventPublisher> NewHTTPEventPublisherFromConfig(
    std::string_view base_url, std::string_view token);

}  // namespace pluvo::service::events
