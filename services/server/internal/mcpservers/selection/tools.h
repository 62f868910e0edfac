// The handlers of ask_user_selection, ask_user_form and await_user_selection on one run's
// document server: each raises (or finds again) a card of the workspace's selection
// service, shows it through an "agent.ui" event and blocks until the card leaves pending.
// A repeated identical question of the same run waits on the first card and is not shown
// twice.
//
//   SelectionTools tools(SelectionBinding{.store = state, .project_id = "p1", .run_id = "r1"});
//   PLUVO_ASSIGN_OR_RETURN(auto answer, tools.AskUserSelection(ctx, "p1", input));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/mcpservers/protocol/document_config.h"
#include "services/server/internal/mcpservers/selection/tool_table.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/selections/service.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::mcpservers::selection {

// The part of a run's document scope that bounds a web generation form.
struct RunDocumentScope {
  bool has_target = false;  // a node session's target
  std::string target_document_id;
  std::string target_section_id;
  std::string selection_text;  // a selection session's selected text
};

// What the tools need of the run-scoped document server they belong to.
struct SelectionBinding {
  bool run_scoped = false;  // false: the server has no document binding
  std::shared_ptr<service::workspacestate::Service> store;
  std::string project_id;  // the server's cleaned project id
  std::string session_id;
  std::string run_id;
  std::shared_ptr<protocol::EventPublisher> events;  // the run's; may be absent
  // The document service the server reads, an account's view on the web target; the
  // store's when absent.
  std::function<std::shared_ptr<const service::documents::Service>()> documents;
  // The run's document scope; absent when the server's run has no scope function.
  std::function<Result<RunDocumentScope>(const Context&)> document_scope;
  // What the waits for the user run on.
  const TimeSource* time = &RealTime();
};

class SelectionTools : public SelectionStore {
 public:
  explicit SelectionTools(SelectionBinding binding) : binding_(std::move(binding)) {}

  Result<AskUserSelectionOutput> AskUserSelection(const Context& ctx, std::string_view project_id,
                                                  AskUserSelectionInput in) const override;
  Result<AskUserSelectionOutput> AskUserForm(const Context& ctx, std::string_view project_id,
                                             AskUserFormInput in) const override;
  Result<AskUserSelectionOutput> AwaitUserSelection(const Context& ctx, std::string_view project_id,
                                                    AwaitUserSelectionInput in) const override;

  // The project id a tool publishes under: the given one trimmed, else the server's, then
  // cleaned (the trimmed text when cleaning leaves nothing).
  [[nodiscard]] std::string ProjectIDForAgentEvent(std::string_view project_id) const;

 private:
  Result<std::shared_ptr<service::selections::Service>> Start(std::string_view tool) const;
  [[nodiscard]] std::shared_ptr<const service::documents::Service> Documents() const;
  void Publish(const service::agentcontracts::AgentEvent& event, std::string_view project_id) const;

  SelectionBinding binding_;
};

inline constexpr std::chrono::seconds kSelectionPollInterval{1};

// Waits on the card (timeout in seconds: not positive is 90, kept within 30..600) and shapes
// the answer from the card it leaves.
[[nodiscard]] Result<AskUserSelectionOutput> Wait(
    const Context& ctx, const service::selections::Service& selections, std::string_view project_id,
    std::string_view selection_id, int64_t timeout_seconds, const TimeSource& time = RealTime());

// The answer a card gives as it stands.
[[nodiscard]] AskUserSelectionOutput OutputOf(const service::selections::Record& card);

}  // namespace pluvo::mcpservers::selection
