// The instructions each built-in MCP server sends with its initialize answer: a prompt to
// the agent, a heading followed by one rule per line.
#pragma once

#include <string_view>

namespace pluvo::mcp::server {

extern const std::string_view kDocumentInstructions;
extern const std::string_view kExternalInstructions;
extern const std::string_view kGenerationInstructions;
extern const std::string_view kPromptPackInstructions;
extern const std::string_view kAssetLibraryInstructions;
extern const std::string_view kProjectManagementInstructions;

}  // namespace pluvo::mcp::server
