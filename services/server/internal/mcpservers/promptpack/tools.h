// The prompt pack tool family of the global authoring server: list_prompt_packs,
// get_prompt_pack and apply_prompt_pack_change, registered in table order over the
// operations of PromptPackServices. The change tool waits for the user and has no deadline
// of its own.
//
//   promptpack::Register(server, services, /*open_world=*/false, on_registered);
#pragma once

#include <memory>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/sdk/server.h"
#include "services/server/internal/mcpservers/promptpack/tool_records.h"

namespace pluvo::mcpservers::promptpack {

// The operations the tools call; each fails with the agent-facing text of its failure.
class PromptPackServices {
 public:
  virtual ~PromptPackServices() = default;
  virtual Result<PromptPackListOutput> ListPromptPacks(const Context& ctx,
                                                       PromptPackListInput in) const = 0;
  virtual Result<PromptPackContentsOutput> GetPromptPack(const Context& ctx,
                                                         PromptPackGetInput in) const = 0;
  virtual Result<PromptPackChangeOutput> ApplyPromptPackChange(const Context& ctx,
                                                               PromptPackChangeInput in) const = 0;
};

extern const mcp::ToolDefinition kListPromptPacks;
extern const mcp::ToolDefinition kGetPromptPack;
extern const mcp::ToolDefinition kApplyPromptPackChange;

void Register(mcp::sdk::Server& server, std::shared_ptr<const PromptPackServices> services,
              bool open_world, const mcp::ToolRegistered& registered);

}  // namespace pluvo::mcpservers::promptpack
