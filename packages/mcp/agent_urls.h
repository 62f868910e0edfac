// The MCP endpoint URLs handed to an agent: the running server's bridge base URL with the
// endpoint's path and the agent context in the query. The base's own query keys stay
// unless a key of the endpoint replaces them; keys are written sorted, form-encoded.
// A base that does not parse, or lacks a scheme or a host, gives no URL.
//
//   std::optional<std::string> url =
//       mcp::DocumentHTTPURL("http://127.0.0.1:8080", "p1", "s1", "r1", "", "", "");
//   //
//   "http://127.0.0.1:8080/api/v1/internal/agent/document-mcp?projectId=p1&runId=r1&sessionId=s1"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pluvo::mcp {

inline constexpr std::string_view kDocumentMCPPath = "/api/v1/internal/agent/document-mcp";
inline constexpr std::string_view kGenerationMCPPath = "/api/v1/internal/agent/generation-mcp";
inline constexpr std::string_view kAssetLibraryMCPPath = "/api/v1/internal/agent/asset-library-mcp";
inline constexpr std::string_view kProjectManagementMCPPath = "/api/v1/internal/agent/project-mcp";
inline constexpr std::string_view kPromptPackMCPPath = "/api/v1/internal/agent/prompt-pack-mcp";

// projectId always; the other keys only when not empty.
std::optional<std::string> DocumentHTTPURL(std::string_view bridge_url, std::string_view project_id,
                                           std::string_view session_id, std::string_view run_id,
                                           std::string_view agent_tag,
                                           std::string_view active_document_id,
                                           std::string_view selection_text);
// projectId always; sessionId, runId and agentTag only when not empty.
std::optional<std::string> GenerationHTTPURL(std::string_view bridge_url,
                                             std::string_view project_id,
                                             std::string_view session_id, std::string_view run_id,
                                             std::string_view agent_tag);
std::optional<std::string> AssetLibraryHTTPURL(std::string_view bridge_url,
                                               std::string_view project_id,
                                               std::string_view session_id, std::string_view run_id,
                                               std::string_view agent_tag);
// The global agent's only: none for a project id that is not blank.
std::optional<std::string> ProjectManagementHTTPURL(std::string_view bridge_url,
                                                    std::string_view project_id,
                                                    std::string_view session_id,
                                                    std::string_view run_id,
                                                    std::string_view agent_tag);
// No projectId key.
std::optional<std::string> PromptPackHTTPURL(std::string_view bridge_url,
                                             std::string_view session_id, std::string_view run_id,
                                             std::string_view agent_tag);

}  // namespace pluvo::mcp
