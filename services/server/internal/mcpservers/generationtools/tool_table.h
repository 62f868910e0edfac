// The generation tool table: generate_media (one request) and generate_media_batch (up to 50),
// each handing its decoded input to the generation operations with the project the table was
// registered for. A request holding a retired key ("promptOptimization", "textExecutor") is
// answered with that key's retirement message before the input schema is checked. Answers carry the
// output as structured content and as its JSON text, with no output schema; a failed operation
// answers a tool error whose text is the error's.
//
//   RegisterGenerationTools(*server, operations, "p1", /*open_world=*/false, on_registered);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/sdk/server.h"
#include "services/server/internal/mcpservers/generationtools/tool_records.h"

namespace pluvo::mcpservers::generationtools {

// What the two tools call.
class GenerationOperations {
 public:
  virtual ~GenerationOperations() = default;
  [[nodiscard]] virtual Result<GenerationBatchOutput> CreateGenerationBatch(
      const Context& ctx, std::string_view project_id, GenerationBatchInput batch) const = 0;
  [[nodiscard]] virtual Result<GenerationMessageOutput> CreateGenerationMessage(
      const Context& ctx, std::string_view project_id, GenerationMessageInput input) const = 0;
};

inline constexpr std::string_view kGenerateMediaName = "generate_media";
inline constexpr std::string_view kGenerateMediaBatchName = "generate_media_batch";

const mcp::ToolDefinition& GenerateMediaTool();
const mcp::ToolDefinition& GenerateMediaBatchTool();

// Registers both tools; registered is told each name.
void RegisterGenerationTools(mcp::sdk::Server& server,
                             std::shared_ptr<const GenerationOperations> operations,
                             std::string project_id, bool open_world,
                             const mcp::ToolRegistered& registered);

}  // namespace pluvo::mcpservers::generationtools
