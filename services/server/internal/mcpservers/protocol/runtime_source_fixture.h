// A runtime source for tests of the MCP route factories: fixed bridge and workspace, no live
// run for any session, and event buses that keep what they are given for the test to read.
//
//   auto source = std::make_shared<protocol::testing::FixedRuntimeSource>("", "tok", "/ws");
//   ... run a tool ...
//   EXPECT_EQ(source->Events().size(), 1u);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/server/internal/mcpservers/protocol/document_config.h"

namespace pluvo::mcpservers::protocol::testing {

class FixedRuntimeSource final : public RuntimeConfigSource {
 public:
  FixedRuntimeSource(std::string bridge_url, std::string bridge_token, std::string workspace_dir)
      : bridge_url_(std::move(bridge_url)),
        bridge_token_(std::move(bridge_token)),
        workspace_dir_(std::move(workspace_dir)) {}

  std::string AgentBridgeToken() const override { return bridge_token_; }
  std::string AgentBridgeURL() const override { return bridge_url_; }
  std::string WorkspaceDir() const override { return workspace_dir_; }
  std::shared_ptr<EventPublisher> NewAgentEventBus(const AgentEventContext&) override {
    return std::make_shared<Keeper>(events_);
  }

  std::vector<service::agentcontracts::AgentEvent> Events() const {
    std::lock_guard<std::mutex> lock(events_->mu);
    return events_->events;
  }

 private:
  struct Kept {
    mutable std::mutex mu;
    std::vector<service::agentcontracts::AgentEvent> events;
  };
  class Keeper final : public EventPublisher {
   public:
    explicit Keeper(std::shared_ptr<Kept> kept) : kept_(std::move(kept)) {}
    void PublishEvent(const service::agentcontracts::AgentEvent& event) override {
      std::lock_guard<std::mutex> lock(kept_->mu);
      kept_->events.push_back(event);
    }

   private:
    std::shared_ptr<Kept> kept_;
  };

  const std::string bridge_url_;
  const std::string bridge_token_;
  const std::string workspace_dir_;
  std::shared_ptr<Kept> events_ = std::make_shared<Kept>();
};

}  // namespace pluvo::mcpservers::protocol::testing
