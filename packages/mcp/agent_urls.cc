/*
 * Builds the endpoint URLs by editing the bridge base URL. Each public function picks a path and a
 * list of query parameters and leaves the rest to Build, which checks the base, swaps the path and
 * merges the query. The functions differ in which keys they send and in how they treat the project
 * id. They keep no state, and std::nullopt is their one sign of failure.
 */
#include "packages/mcp/agent_urls.h"

#include <utility>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::mcp {
namespace {

// The views point into the caller's arguments, which live until Build returns.
struct Param {
  std::string_view key;
  std::string_view value;
  // Writes the key even for an empty value, as in "projectId=".
  bool always = false;
};

std::optional<std::string> Build(std::string_view bridge_url, std::string_view path,
                                 std::initializer_list<Param> params) {
  // The base alone is trimmed; parameter values go in as given.
  Result<URL> parsed = ParseURL(strings::TrimSpace(bridge_url));
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty()) return std::nullopt;
  URL url = std::move(parsed).value();
  url.path = std::string(path);
  url.raw_path.clear();
  // The base's own parameters stay, but for the ones set here; a ";" in them is their text.
  std::vector<std::pair<std::string, std::string>> query =
      ParseQuery(url.raw_query, QuerySemicolon::kIsText);
  for (const Param& p : params) {
    // This comes before the erase, so an empty optional value leaves the base's own value for that
    // key in place.
    if (!p.always && p.value.empty()) continue;
    // Removes every pair with the key, so a key repeated in the base ends up once, with the new
    // value.
    std::erase_if(query, [&](const auto& pair) { return pair.first == p.key; });
    query.emplace_back(p.key, p.value);
  }
  url.raw_query = EncodeQuery(query);
  url.force_query = false;
  return url.String();
}

}  // namespace

std::optional<std::string> DocumentHTTPURL(std::string_view bridge_url, std::string_view project_id,
                                           std::string_view session_id, std::string_view run_id,
                                           std::string_view agent_tag,
                                           std::string_view active_document_id,
                                           std::string_view selection_text) {
  return Build(bridge_url, kDocumentMCPPath,
               {{"projectId", project_id, true},
                {"sessionId", session_id},
                {"runId", run_id},
                {"agentTag", agent_tag},
                {"activeDocumentId", active_document_id},
                {"selectionText", selection_text}});
}

std::optional<std::string> GenerationHTTPURL(std::string_view bridge_url,
                                             std::string_view project_id,
                                             std::string_view session_id, std::string_view run_id,
                                             std::string_view agent_tag) {
  return Build(bridge_url, kGenerationMCPPath,
               {{"projectId", project_id, true},
                {"sessionId", session_id},
                {"runId", run_id},
                {"agentTag", agent_tag}});
}

std::optional<std::string> AssetLibraryHTTPURL(std::string_view bridge_url,
                                               std::string_view project_id,
                                               std::string_view session_id, std::string_view run_id,
                                               std::string_view agent_tag) {
  return Build(bridge_url, kAssetLibraryMCPPath,
               {{"projectId", project_id, true},
                {"sessionId", session_id},
                {"runId", run_id},
                {"agentTag", agent_tag}});
}

std::optional<std::string> ProjectManagementHTTPURL(std::string_view bridge_url,
                                                    std::string_view project_id,
                                                    std::string_view session_id,
                                                    std::string_view run_id,
                                                    std::string_view agent_tag) {
  // A project id of blanks counts as none.
  if (!strings::TrimSpace(project_id).empty()) return std::nullopt;
  return Build(bridge_url, kProjectManagementMCPPath,
               {{"projectId", "", true},
                {"sessionId", session_id},
                {"runId", run_id},
                {"agentTag", agent_tag}});
}

std::optional<std::string> PromptPackHTTPURL(std::string_view bridge_url,
                                             std::string_view session_id, std::string_view run_id,
                                             std::string_view agent_tag) {
  // With no projectId in the list, one in the base passes through unchanged.
  return Build(bridge_url, kPromptPackMCPPath,
               {{"sessionId", session_id}, {"runId", run_id}, {"agentTag", agent_tag}});
}

}  // namespace pluvo::mcp
