// The selection tools of the document server: ask_user_selection, ask_user_form and
// await_user_selection. Each blocks until the user answers, the card expires or the call
// ends, so none of them runs under the ordinary tool deadline.
//
//   Register(server, owner, store, "p1", false, registered);
#pragma once

#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/sdk/server.h"
#include "services/server/internal/mcpservers/selection/tool_records.h"

namespace pluvo::mcpservers::selection {

class SelectionStore {
 public:
  virtual ~SelectionStore() = default;
  virtual Result<AskUserSelectionOutput> AskUserSelection(const Context& ctx,
                                                          std::string_view project_id,
                                                          AskUserSelectionInput in) const = 0;
  virtual Result<AskUserSelectionOutput> AskUserForm(const Context& ctx,
                                                     std::string_view project_id,
                                                     AskUserFormInput in) const = 0;
  virtual Result<AskUserSelectionOutput> AwaitUserSelection(const Context& ctx,
                                                            std::string_view project_id,
                                                            AwaitUserSelectionInput in) const = 0;
};

extern const mcp::ToolDefinition kAskUserSelection;
extern const mcp::ToolDefinition kAskUserForm;
extern const mcp::ToolDefinition kAwaitUserSelection;

void Register(mcp::sdk::Server& server, std::shared_ptr<const void> owner,
              const SelectionStore* store, std::string_view project_id, bool open_world,
              const mcp::ToolRegistered& registered);

}  // namespace pluvo::mcpservers::selection
