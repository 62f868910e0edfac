// HTTPEventPublisher: how an MCP server running as a child process hands agent events to
// the server's broker. Each event is posted to the server's internal events route with the
// internal API token; failures are logged, never returned, and only the guaranteed kinds
// are tried again.
//
//   std::unique_ptr<events::HTTPEventPublisher> publisher =
//       events::NewHTTPEventPublisher(Getenv("VESK_INTERNAL_API_URL"), token);
//   if (publisher) publisher->PublishEvent(event);   // returns within about 3 s
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/http_client.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"

namespace pluvo::service::events {

// The record is the agent application's; the events package carries it.
using agentcontracts::AgentEvent;

inline constexpr std::string_view kInternalEventsPath = "/api/v1/internal/events/publish";

class HTTPEventPublisher {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{750};
  static constexpr std::chrono::milliseconds kRetryDelay{100};
  static constexpr std::chrono::milliseconds kPublishDeadline{3000};
  static constexpr int kGuaranteedAttempts = 3;

  // Takes the cleaned URL and token; NewHTTPEventPublisher checks them.
  HTTPEventPublisher(std::string base_url, std::string token);

  // Posts the event under a fresh deadline of kPublishDeadline.
  void PublishEvent(const AgentEvent& event) const;
  // Posts the event while ctx lasts: up to kGuaranteedAttempts for a guaranteed kind,
  // kRetryDelay apart, once for any other.
  void PublishEventContext(const Context& ctx, const AgentEvent& event) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::string token_;  // a secret: sent, never logged
  httpclient::Client client_;
};

// Trims both values and strips every trailing "/" from the URL; nothing when either is
// then empty.
std::unique_ptr<HTTPEventPublisher> NewHTTPEventPublisher(std::string_view base_url,
                                                          std::string_view token);

}  // namespace pluvo::service::events
