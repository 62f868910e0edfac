// The selection tools of the document server: ask_user_selection, ask_user_form and
// await_user_selection. Each blocks until the user answers, the card expires or the call
// ends, so none of them runs under the ordinary tool deadline.
//
//   selection::Register(server, owner, store, "p1", false, registered);
#pragma once

#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/sdk/server.h"
#include "packages/mcp/tools/selection/records.h"

namespace pluvo::mcp::tools::selection {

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

extern const ToolDefinition kAskUserSelection;
extern const ToolDefinition kAskUserForm;
extern const ToolDefinition kAwaitUserSelection;

void Register(sdk::Server& server, std::shared_ptr<const void> owner, const SelectionStore* store,
              std::string_view project_id, bool open_world, const ToolRegistered& registered);

}  // namespace pluvo::mcp::tools::selection
