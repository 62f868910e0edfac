/*
 * Turns one run request into the MCP servers to connect to, the environment they read and the
 * capabilities to announce. An owner account id sends the request down the web path; otherwise a
 * project id selects the project servers and a blank one the global servers. Both paths check the
 * request and normalise the bridge URL, then build one URL per server and pair the servers with a
 * fixed capability list. For the token and headers, server entries hold variable names while the
 * values sit in the environment map, so the two must be filled together. A successful resolution
 * ends with the capability catalog's validation.
 */
#include "services/server/internal/service/agentapp/engine/capability_resolver.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "packages/base/base64.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/base/utf8.h"
#include "packages/mcp/agent_urls.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::service::agentapp::engine {
namespace {

namespace core = ::pluvo::agent;
using std::chrono::seconds;

// Each name serves twice: as the server's name in mcp_servers and as the "server" label of its
// capabilities. Sharing the constant keeps a label pointing at a server that the same run connects
// to.
constexpr std::string_view kDocumentServer = "quorvel_pluvo";
constexpr std::string_view kGenerationServer = "quorvel_pluvo_generation";
constexpr std::string_view kAssetLibraryServer = "quorvel_pluvo_asset_library";
constexpr std::string_view kPromptPackServer = "quorvel_pluvo_prompt_pack";
constexpr std::string_view kProjectsServer = "quorvel_pluvo_projects";

constexpr std::string_view kServerSource = "quorvel-pluvo/server";
constexpr std::string_view kSkillSource = "quorvel-pluvo/prompt-pack";

std::string Trimmed(std::string_view text) { return strings::TrimSpaceCopy(text); }

// The URL alphabet without padding, from the standard text.
std::string Base64URL(std::string_view bytes) {
  std::string out = EncodeBase64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The non-web path puts its own prefix before these texts; the web path drops them for one general
// message.
constexpr std::string_view kErrNotAbsolute = "bridge URL must be an absolute http(s) URL";
constexpr std::string_view kErrURLParts =
    "bridge URL contains unsupported credentials, query, or fragment";

// The bridge URL trimmed, without trailing slashes, written out again; or the reason it
// cannot serve as a base.
Result<std::string> NormalizeBridgeURL(std::string_view raw) {
  const std::string_view text = strings::TrimRight(strings::TrimSpace(raw), "/");
  Result<URL> parsed = ParseURL(text);
  // The order of the tests matters: parsed may be read only once ok() has held. A text such as
  // "/api" has no scheme and fails here.
  if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https") ||
      parsed->host.empty()) {
    return Errorf("%s", kErrNotAbsolute);
  }
  // Such parts are refused rather than silently dropped.
  if (parsed->user.has_value() || !parsed->raw_query.empty() || parsed->force_query ||
      !parsed->fragment.empty() || !parsed->raw_fragment.empty()) {
    return Errorf("%s", kErrURLParts);
  }
  return parsed->String();
}

// The settings common to the built-in servers. The bridge token is named twice, as the bearer
// variable and as a header's variable, so both read the one entry that RunEnvironment sets.
// user_interaction_tools stays empty unless the caller fills it. Seconds convert to the fields'
// milliseconds without loss: 630 s is stored as 630,000 ms.
CapabilityMCPServer BuiltinServer(std::string_view name, std::string url, seconds tool_timeout) {
  return CapabilityMCPServer{
      .name = std::string(name),
      .url = std::move(url),
      .bearer_token_env_var = std::string(kEnvAgentBridgeToken),
      .env_http_headers = {{std::string(kHeaderAgentBridgeToken),
                            std::string(kEnvAgentBridgeToken)},
                           {std::string(kHeaderAgentBridgeURL), std::string(kEnvAgentBridgeURL)}},
      .startup_timeout = seconds(10),
      .tool_timeout = tool_timeout,
      .required = true,
  };
}

// The one built-in server with user interaction tools. Its tool limit is 630 s, against 60 s for
// the generation, asset library and project management servers.
CapabilityMCPServer DocumentServer(std::string url) {
  CapabilityMCPServer server = BuiltinServer(kDocumentServer, std::move(url), seconds(630));
  server.user_interaction_tools = {"ask_user_selection", "ask_user_form", "await_user_selection"};
  return server;
}

// The kind decides the source: "skill" takes the prompt pack source, any other text the server
// source. BuiltinMCPCapabilities later reads the "scope" label and may rewrite it.
core::Capability MakeCapability(std::string_view id, std::string_view kind, std::string_view name,
                                std::string_view description, std::string_view scope,
                                std::string_view server) {
  return core::Capability{
      .id = core::CapabilityID(id),
      .kind = core::CapabilityKind(kind),
      .name = std::string(name),
      .description = std::string(description),
      .source = std::string(kind == "skill" ? kSkillSource : kServerSource),
      .labels = {{"transport", "streamable-http"},
                 {"scope", std::string(scope)},
                 {"server", std::string(server)}},
  };
}

// The project, global and web lists share this entry, so only the scope can differ.
// BuiltinMCPCapabilities depends on the equal id to merge the two scopes.
core::Capability AssetLibraryCapability(std::string_view scope) {
  return MakeCapability("mcp.quorvel_pluvo.asset_library", "mcp", "Quorvel Pluvo 素材库 MCP",
                        "导入本地文件，查找、预览、使用和整理当前范围的素材与文件夹。", scope,
                        kAssetLibraryServer);
}

// The last entry is a skill without a server of its own: its label names the document server.
std::vector<core::Capability> ProjectCapabilities() {
  return {
      AssetLibraryCapability("project"),
      MakeCapability("mcp.quorvel_pluvo.document", "mcp", "Quorvel Pluvo 文档 MCP",
                     "读写项目数据库文档、读取项目配置、装载 Skill、处理用户选择。", "project",
                     kDocumentServer),
      MakeCapability("mcp.quorvel_pluvo.generation", "mcp", "Quorvel Pluvo 媒体生成 MCP",
                     "提交经过用户确认的图片和视频生成任务。", "project", kGenerationServer),
      MakeCapability("skill.quorvel_pluvo.project", "skill", "Quorvel Pluvo 项目 Skills",
                     "按需装载项目创作工作流和媒体生成规范。", "project", kDocumentServer),
  };
}

// The prompt pack MCP and the authoring skill point at the same server, so four entries stand for
// three servers.
std::vector<core::Capability> GlobalCapabilities() {
  return {
      AssetLibraryCapability("global"),
      MakeCapability("mcp.quorvel_pluvo.prompt_pack", "mcp", "Quorvel Pluvo 技能包 MCP",
                     "读取并受控修改本地技能包中的 Skill、提示词和工作流。", "global",
                     kPromptPackServer),
      MakeCapability("skill.quorvel_pluvo.prompt_pack_authoring", "skill",
                     "Quorvel Pluvo 技能包编写", "创建或修改 Skill、提示词和工作流定义。", "global",
                     kPromptPackServer),
      MakeCapability("mcp.quorvel_pluvo.projects", "mcp", "Quorvel Pluvo 项目管理 MCP",
                     "查询、创建和修改项目元数据。", "global", kProjectsServer),
  };
}

// The ids are those of the project list, but generation and document have texts of their own and
// there is no skill. BuiltinMCPCapabilities does not read this list.
std::vector<core::Capability> WebCapabilities() {
  return {
      MakeCapability("mcp.quorvel_pluvo.generation", "mcp", "Quorvel Pluvo 生成 MCP",
                     "确认后生成本人项目的 Quorvel 图片、视频，或选用已保存素材。", "project",
                     kGenerationServer),
      MakeCapability("mcp.quorvel_pluvo.document", "mcp", "Quorvel Pluvo 文档 MCP",
                     "读写本人项目文档及处理用户选择。", "project", kDocumentServer),
      AssetLibraryCapability("project"),
  };
}

// The token and URL come as arguments because the callers prepare the token differently: the web
// path hands it over untouched, the other path trimmed. Each built-in server refers to the first
// two variables, so without them ValidateCapabilityMCPEnvironment would fail.
std::map<std::string, std::string> RunEnvironment(std::string token, std::string bridge_url,
                                                  const agentcontracts::AgentRunRequest& request) {
  return {{std::string(kEnvAgentBridgeToken), std::move(token)},
          {std::string(kEnvAgentBridgeURL), std::move(bridge_url)},
          {std::string(kEnvAgentSessionID), request.session_id},
          {std::string(kEnvAgentRunID), request.run_id}};
}

// A missing document and a blank document id both come out as an empty string.
std::string ActiveDocumentID(const agentcontracts::AgentRunRequest& request) {
  return request.document.has_value() ? Trimmed(request.document->id) : std::string();
}

// The catalog's normalised capabilities, each with labels of its own, in a copy the caller
// owns.
Result<CapabilityResolution> ValidateAndCopy(CapabilityResolution resolution) {
  Result<std::vector<core::Capability>> catalog =
      core::NewCapabilityCatalog(resolution.capabilities);
  // A refusal here ends the whole resolution; the servers and environment already built are
  // discarded.
  if (!catalog.ok()) {
    return Errorf("validating resolved Agent capabilities: %w", catalog.error());
  }
  resolution.capabilities = std::move(catalog).value();
  return resolution.Clone();
}

// A web run must name a project: an empty id is refused here, where the other path would treat the
// run as global. The request's selection text is not used.
Result<CapabilityResolution> ResolveWeb(const Context& ctx,
                                        const agentcontracts::AgentRunRequest& request) {
  if (ctx.Done()) return ctx.Err();
  Result<std::string> bridge = NormalizeBridgeURL(request.bridge_url);
  // One message covers all these checks, and the reason from NormalizeBridgeURL is dropped.
  // Passing them also guarantees that *bridge holds a value further down.
  if (!bridge.ok() || !domain::ValidExternalProjectID(request.project_id) ||
      request.bridge_token.empty() || request.session_id.empty() || request.run_id.empty()) {
    return Errorf("invalid web Agent capability");
  }
  const std::string session = Trimmed(request.session_id);
  const std::string run = Trimmed(request.run_id);
  const std::string tag = Trimmed(request.agent_tag);
  // Not trimmed, so the id in the URLs is exactly the one checked above.
  const std::string& project = request.project_id;

  CapabilityResolution resolution;
  resolution.environment = RunEnvironment(request.bridge_token, *bridge, request);
  // An empty optional from a route helper ends the resolution at once, so a run never gets a
  // partial server list.
  std::optional<std::string> assets = mcp::AssetLibraryHTTPURL(*bridge, project, session, run, tag);
  if (!assets) return Errorf("asset library MCP unavailable");
  std::optional<std::string> document =
      mcp::DocumentHTTPURL(*bridge, project, session, run, tag, ActiveDocumentID(request), "");
  if (!document) return Errorf("document MCP unavailable");
  std::optional<std::string> generation =
      mcp::GenerationHTTPURL(*bridge, project, session, run, tag);
  if (!generation) return Errorf("generation MCP unavailable");
  resolution.mcp_servers = {BuiltinServer(kAssetLibraryServer, *assets, seconds(60)),
                            DocumentServer(*document),
                            BuiltinServer(kGenerationServer, *generation, seconds(60))};
  resolution.capabilities = WebCapabilities();
  return ValidateAndCopy(std::move(resolution));
}

}  // namespace

// A non-empty owner account id leads to the web path. Otherwise the checks run in a fixed order
// and the first failure decides the message: context, session and run ids, bridge URL, token,
// project id. With a blank token and the project id "a.b", the token is what gets reported.
Result<CapabilityResolution> QuorvelPluvoCapabilityResolver::ResolveCapabilities(
    const Context& ctx, const agentcontracts::AgentRunRequest& request) {
  if (!request.owner_account_id.empty()) return ResolveWeb(ctx, request);
  if (ctx.Done()) return ctx.Err();

  const std::string session = Trimmed(request.session_id);
  const std::string run = Trimmed(request.run_id);
  if (session.empty() || run.empty()) {
    return Errorf("resolving Agent capabilities: session id and run id are required");
  }
  Result<std::string> bridge = NormalizeBridgeURL(request.bridge_url);
  if (!bridge.ok()) return Errorf("resolving Agent capabilities: %s", bridge.error().Message());
  const std::string token = Trimmed(request.bridge_token);
  if (token.empty()) return Errorf("resolving Agent capabilities: bridge token is empty");
  const std::string project = Trimmed(request.project_id);
  // Blank is allowed and means a global run. Trimming comes first, so "  " counts as blank too.
  if (!project.empty() && !domain::ValidExternalProjectID(project)) {
    return Errorf("resolving Agent capabilities: invalid project id");
  }
  const std::string tag = Trimmed(request.agent_tag);

  CapabilityResolution resolution;
  resolution.environment = RunEnvironment(token, *bridge, request);
  // Both branches need this URL, so it is built before the split; project is empty for a global
  // run.
  std::optional<std::string> assets = mcp::AssetLibraryHTTPURL(*bridge, project, session, run, tag);
  if (!assets) return Errorf("resolving Agent capabilities: asset library MCP URL unavailable");

  if (!project.empty()) {
    std::optional<std::string> document =
        mcp::DocumentHTTPURL(*bridge, project, session, run, tag, ActiveDocumentID(request), "");
    std::optional<std::string> generation =
        mcp::GenerationHTTPURL(*bridge, project, session, run, tag);
    if (!document || !generation) {
      return Errorf("resolving Agent capabilities: project MCP URL is unavailable");
    }
    CapabilityMCPServer document_server = DocumentServer(*document);
    // The variable and the header are added together, because a header that names an unset
    // variable would fail ValidateCapabilityMCPEnvironment. A blank selection adds neither.
    if (const std::string selection = Trimmed(request.selection_text); !selection.empty()) {
      // The cap counts bytes before encoding: 4,095 letters and a three-byte character make 4,098,
      // so the character is dropped and 5,460 encoded characters remain.
      resolution.environment[std::string(kEnvAgentSelectionText)] =
          Base64URL(utf8::TruncateBytes(selection, kMaxSelectionHeaderBytes));
      document_server.env_http_headers[std::string(kHeaderAgentSelectionText)] =
          std::string(kEnvAgentSelectionText);
    }
    // Any change to document_server, such as the selection header, has to come before this move.
    resolution.mcp_servers = {std::move(document_server),
                              BuiltinServer(kGenerationServer, *generation, seconds(60)),
                              BuiltinServer(kAssetLibraryServer, *assets, seconds(60))};
    resolution.capabilities = ProjectCapabilities();
  } else {
    std::optional<std::string> projects =
        mcp::ProjectManagementHTTPURL(*bridge, "", session, run, tag);
    if (!projects) return Errorf("resolving Agent capabilities: project MCP URL unavailable");
    std::optional<std::string> packs = mcp::PromptPackHTTPURL(*bridge, session, run, tag);
    if (!packs) return Errorf("resolving Agent capabilities: prompt pack MCP URL is unavailable");
    resolution.mcp_servers = {BuiltinServer(kPromptPackServer, *packs, seconds(630)),
                              BuiltinServer(kAssetLibraryServer, *assets, seconds(60)),
                              BuiltinServer(kProjectsServer, *projects, seconds(60))};
    resolution.capabilities = GlobalCapabilities();
  }
  return ValidateAndCopy(std::move(resolution));
}

// Global entries go in first, so for an id found in both lists the global texts and position are
// kept. The asset library thus leads the result as "both", followed by prompt pack and projects as
// "global", then document and generation as "project".
std::vector<core::Capability> BuiltinMCPCapabilities() {
  std::vector<core::Capability> all = GlobalCapabilities();
  for (core::Capability& capability : ProjectCapabilities()) all.push_back(std::move(capability));
  std::vector<core::Capability> kept;
  for (const core::Capability& capability : all) {
    if (capability.kind.String() != "mcp") continue;
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&](const core::Capability& k) { return k.id == capability.id; });
    if (same == kept.end()) {
      kept.push_back(capability);
    } else if (same->labels["scope"] != capability.labels.at("scope")) {
      same->labels["scope"] = "both";
    }
  }
  return kept;
}

}  // namespace pluvo::service::agentapp::engine
