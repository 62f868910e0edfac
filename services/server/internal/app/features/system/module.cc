#include "services/server/internal/app/features/system/module.h"

#include <utility>

#include "packages/base/json.h"
#include "packages/mcp/server/instructions.h"
#include "services/server/internal/http/agentroutes/api.h"
#include "services/server/internal/http/system/endpoints.h"
#include "services/server/internal/http/system/routes.h"
#include "services/server/internal/service/activity/activity.h"
#include "services/server/internal/service/announcement/announcement.h"
#include "services/server/internal/service/capability/capability.h"
#include "services/server/internal/service/generation/core/generation_service.h"

namespace pluvo::app::systemmodule {

namespace promptcatalog = ::pluvo::service::promptcatalog;

Result<std::vector<promptcatalog::Entry>> LoadSystemPromptSources(
    const Context& ctx, const promptcatalog::Loader& more) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<promptcatalog::Entry> entries,
                         promptcatalog::FromSystemPrompts(ctx));
  if (more) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<promptcatalog::Entry> rest, more(ctx));
    for (promptcatalog::Entry& e : rest) entries.push_back(std::move(e));
  }
  return entries;
}

Result<std::vector<promptcatalog::Entry>> MCPAndRuntimePromptSources(const Context&) {
  namespace instructions = mcp::server;
  struct Instruction {
    const char* id;
    const char* title;
    const char* scope;
    const char* source;
    std::string_view text;
  };
  const Instruction kInstructions[] = {
      {"mcp/prompt-pack", "全局创作 MCP", "global",
       "packages/mcp/pkg/mcp/tools#PromptPackMCPInstructions",
       instructions::kPromptPackInstructions},
      {"mcp/projects", "全局项目管理 MCP", "global",
       "packages/mcp/pkg/mcp/project_management#ProjectManagementMCPInstructions",
       instructions::kProjectManagementInstructions},
      {"mcp/agent", "项目文档 MCP", "project", "packages/mcp/pkg/mcp/tools#AgentMCPInstructions",
       instructions::kDocumentInstructions},
      {"mcp/asset-library-project", "项目素材库 MCP", "project",
       "packages/mcp/pkg/mcp/tools#AssetLibraryMCPInstructions",
       instructions::kAssetLibraryInstructions},
      {"mcp/asset-library-global", "全局素材库 MCP", "global",
       "packages/mcp/pkg/mcp/tools#AssetLibraryMCPInstructions",
       instructions::kAssetLibraryInstructions},
      {"mcp/generation", "项目生成 MCP", "project",
       "packages/mcp/pkg/mcp/tools#GenerationMCPInstructions",
       instructions::kGenerationInstructions},
  };
  std::vector<promptcatalog::Entry> entries;
  for (const Instruction& i : kInstructions) {
    entries.push_back({.id = i.id,
                       .title = i.title,
                       .description = "对应 Agent 挂载的 MCP 服务说明。",
                       .agent_scopes = {i.scope},
                       .section = "related-source",
                       .sources = {i.source},
                       .semantic_role = "tool",
                       .transport = "mcp.initialize.instructions",
                       .condition = "对应 Agent 启用并挂载 MCP 时。",
                       .conditional = false,
                       .view_hint = "正文由 MCP 模块持有，在 initialize 时返回；不属于主 "
                                    "developerInstructions。",
                       .content = std::string(i.text)});
  }
  // Material built at run time: described, never read.
  entries.push_back(
      {.id = "dynamic/local-skills",
       .title = "Skill 索引与正文",
       .description =
           "项目 Agent 从有效的 Skill 名称和描述生成索引；正文通过 load_skill 按需装载。",
       .agent_scopes = {"project"},
       .sources = {"services/server/internal/service/prompt/prompt#BuildRuntimeContext",
                   "packages/mcp/pkg/mcp/tools#DocumentTools"},
       .semantic_role = "context / tool",
       .transport = "Agent runtime context / load_skill",
       .condition = "存在有效 Skill 元数据；任务需要时装载正文。",
       .conditional = true,
       .view_hint = "这里只说明装载方式，不读取本机 Skill 正文。"});
  entries.push_back(
      {.id = "dynamic/user-history",
       .title = "用户输入与历史",
       .description = "用户提示词、引用和附件按原有消息链路传入，会话历史由运行时维护。",
       .agent_scopes = {"global", "project"},
       // Names clients read, kept as they know them: not where the code lies in the tree.
       .sources = {"services/server/internal/service/agent/application_prompt",
                   "services/server/internal/service/agent/engine/pi/pi_engine_attachments"},
       .semantic_role = "user / context",
       .transport = "Agent PromptPlan / turn input",
       .condition = "按本轮请求和会话状态装配。",
       .conditional = false,
       .view_hint = "不读取用户内容，不把 displayPrompt 或历史消息视作固定系统规则。"});
  entries.push_back(
      {.id = "external/engine-instructions",
       .title = "引擎内置规则",
       .description = "推理引擎可能附加自身维护的规则，Pluvo 的规则目录无法完整观测。",
       .agent_scopes = {"global", "project"},
       .sources = {"packages/agent-pi/pkg/agentpi"},
       .semantic_role = "engine-owned",
       .transport = "engine runtime",
       .condition = "随选用引擎生效。",
       .conditional = false,
       .view_hint = "不推测或伪造引擎内置正文；本页不是某一轮最终 Prompt 的捕获。"});
  return entries;
}

namespace {

http::system::ActiveTasks NewActiveTasksHandlers(const EndpointServices& s) {
  service::activity::AgentTaskReader agents;
  if (s.api) {
    agents = [api = s.api](const Context& ctx) -> Result<int64_t> {
      PLUVO_ASSIGN_OR_RETURN(auto running, api->ListRunningAgentSessions(ctx));
      return static_cast<int64_t>(running.size());
    };
  }
  service::activity::GenerationTaskCounter generation;
  if (s.generation) {
    generation = [g = s.generation](const Context& ctx) {
      return g->CountActiveGenerationTasks(ctx);
    };
  }
  return http::system::ActiveTasks(
      std::make_shared<service::activity::Service>(std::move(agents), std::move(generation)));
}

http::system::Capabilities NewCapabilityHandlers(const EndpointServices& s) {
  namespace cap = service::capability;
  cap::CatalogRouteSource routes;
  cap::RoutePredicate configured;
  if (s.generation) {
    routes = [g = s.generation] {
      std::vector<cap::CatalogRoute> out;
      for (const auto& route : g->Catalog().GenerationCatalogSnapshot().routes) {
        out.push_back({.id = route.id, .kind = route.kind});
      }
      return out;
    };
    configured = [g = s.generation](const std::string& id) { return g->RouteConfigured(id); };
  }
  return http::system::Capabilities(std::make_shared<cap::Service>(
      std::make_shared<cap::Registry>(std::move(routes)), std::move(configured)));
}

http::system::SystemPrompts NewSystemPromptHandlers(const EndpointServices& s) {
  auto catalog = std::make_shared<promptcatalog::Service>(
      promptcatalog::NewService([more = s.more_system_prompts](const Context& ctx) {
        return LoadSystemPromptSources(ctx, more);
      }));
  http::system::SystemPrompts prompts(std::move(catalog));
  if (!s.api) return prompts;
  return prompts.WithRunReports([api = s.api](const Context& ctx, std::string_view project_id,
                                              std::string_view session_id,
                                              std::string_view run_id) -> Result<json::Raw> {
    PLUVO_ASSIGN_OR_RETURN(http::agentroutes::AgentRunReport report,
                           api->ReadAgentRunReport(ctx, project_id, session_id, run_id));
    PLUVO_ASSIGN_OR_RETURN(std::string encoded, json::MarshalChecked(report));
    return json::Raw(std::move(encoded));
  });
}

}  // namespace

http::router::AreaBuilder Routes(http::system::ReadinessFunc readiness,
                                 http::system::HealthIdentity identity,
                                 http::system::PublicMessageFunc public_message, bool web_target,
                                 EndpointServices services) {
  return [readiness = std::move(readiness), identity = std::move(identity),
          public_message = std::move(public_message), web_target,
          services = std::move(services)](http::router::Handlers& handlers) {
    namespace hs = http::system;
    std::vector<http::routes::FeatureRoutes>& routes = handlers.feature_routes;
    routes.push_back(hs::Routes(hs::NewHealth(readiness, identity, public_message, web_target)));
    routes.push_back(hs::Routes(
        hs::Announcements(service::announcement::NewService(services.announcement_base_url))));
    routes.push_back(hs::Routes(NewActiveTasksHandlers(services)));
    routes.push_back(hs::Routes(NewCapabilityHandlers(services)));
    routes.push_back(hs::Routes(NewSystemPromptHandlers(services)));
    if (services.api) {
      routes.push_back(hs::Routes(
          hs::InternalEvents(services.bridge_token, [api = services.api](std::string_view raw) {
            return api->PublishInternalAgentEvent(raw);
          })));
    }
  };
}

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  return Feature{.routes = Routes(shared.readiness, shared.health_identity,
                                  shared.health_public_message, shared.config.web_mode,
                                  {.announcement_base_url = shared.config.kolvane_api_base_url,
                                   .bridge_token = shared.config.agent_bridge_token,
                                   .api = shared.agent_api,
                                   .generation = shared.generation_service,
                                   .more_system_prompts = MCPAndRuntimePromptSources})};
}

}  // namespace pluvo::app::systemmodule
