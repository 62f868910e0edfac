/*
 * Narrows media generation for a web agent run to one current project and to the document target
 * that run was given. Generating a message and selecting an asset both pass the same
 * authorization, which looks up the run's scope on each call, before anything reaches the service
 * or the resource list. A separate step adapts an already built server: it drops the batch tool,
 * registers generate_media again with a longer description, and adds asset selection. Generation
 * calls enter through the built generation server, while selection calls go straight to the web
 * object.
 */
#include "services/server/internal/mcpservers/generationtools/web_generation.h"

#include <utility>

#include "packages/base/strings.h"
#include "packages/mcp/add_tool.h"
#include "services/server/internal/domain/account.h"

namespace pluvo::mcpservers::generationtools {
namespace {

namespace dg = domain::generationrecords;
using strings::TrimSpaceCopy;

const mcp::ToolDefinition& SelectResourceAssetTool() {
  static const mcp::ToolDefinition kTool{
      .name = "select_resource_asset",
      .title = "选用文档素材",
      .description =
          "将当前项目已保存的图片选用于角色、场景、道具，或将视频选用于分镜。先读取文档和素材的真实"
          " "
          "ID。可更换或取消选用，不生成新素材、不删除文件。生成提交后应结束当前回合；用户后续要求选"
          "用"
          "时再调用本工具。"};
  return kTool;
}

}  // namespace

// Appended to the shared generate_media description; the leading space separates the two texts.
const std::string_view kWebGenerateMediaNote =
    " Web 只支持当前项目角色、场景、道具图片或分镜视频；先用 "
    "ask_user_form(kind=generation_plan, intent.operation=create_single) "
    "确认一个文档章节目标，省略 scopeId 或使用 project- 加完整项目 ID。按确认值调用，取得任务 ID "
    "后结束本轮，后续由用户选用已有素材。";

// Dependencies are stored unchecked. Each method tests the ones it needs when called, so a missing
// one is answered as an error.
WebAgentGeneration::WebAgentGeneration(WebGenerationDeps deps, std::string project_id,
                                       std::string session_id, std::string run_id)
    : deps_(std::move(deps)),
      project_id_(std::move(project_id)),
      session_id_(std::move(session_id)),
      run_id_(std::move(run_id)) {}

// Requires an account in the context and a run scope that is not a text selection. A scope without
// a target puts no limit on the document, and a target without a section covers its whole
// document: target d1 with no section accepts d1/s2, while target d1/s1 refuses it. IDs are
// compared exactly as passed.
Error WebAgentGeneration::Authorize(const Context& ctx, std::string_view document_id,
                                    std::string_view section_id) const {
  if (domain::AccountID(ctx).empty() || !deps_.scopes) return Error("active account required");
  PLUVO_ASSIGN_OR_RETURN(protocol::AgentDocumentToolScope scope,
                         deps_.scopes->DocumentToolScope(ctx, project_id_, session_id_, run_id_));
  if (!scope.selection_text.empty())
    return Error("media operations are unavailable for a text-only selection");
  if (const auto& target = scope.target) {
    if (target->document_id != document_id ||
        (!target->section_id.empty() && target->section_id != section_id)) {
      return Error("media target is outside the current Agent run");
    }
  }
  return Error();
}

Result<dg::GenerationMessageResponse> WebAgentGeneration::CreateGenerationMessage(
    const Context& ctx, dg::GenerationMessageRequest message) const {
  // An empty kind is refused as well; no default of image is filled in here.
  if (message.project_id != project_id_ || (message.kind != "image" && message.kind != "video"))
    return Error("Web only supports current-project image and video generation");
  std::string document_id = message.document_id;
  std::string section_id = message.section_id;
  // The request's own IDs win and the context fills only the blank ones. The filled copies serve
  // the authorization check; the message's own ID fields stay as sent.
  if (message.document_context) {
    if (document_id.empty()) document_id = message.document_context->document_id;
    if (section_id.empty()) section_id = message.document_context->section_id;
  }
  PLUVO_TRY(Authorize(ctx, document_id, section_id));
  const std::string scope = "project-" + project_id_;
  // For project p1 the scope may be empty or exactly "project-p1"; either way the service receives
  // "project-p1".
  if (!message.scope_id.empty() && message.scope_id != scope)
    return Error("generation scope does not match current project");
  message.scope_id = scope;
  // Set whatever the request says, so a new output is not selected by default; choosing one is
  // left to a later select_resource_asset call.
  message.skip_default_selection = true;
  if (!deps_.service) return Error("generation service is not configured");
  return deps_.service->CreateGenerationMessage(ctx, std::move(message));
}

// Refuses without reading its arguments. The batch tool is also removed from the server, so this
// answers callers that hold the object directly.
Result<dg::GenerationBatchResponse> WebAgentGeneration::CreateGenerationBatch(
    const Context&, dg::GenerationBatchRequest) const {
  return Error("Web batch generation is unavailable");
}

// The caller names a document and section; the resource's type and title come from the project's
// own list, so the agent cannot set them. The first listed resource matching both IDs is updated,
// and no match is an error.
Result<dg::UpdateSelectedGenerationAssetResponse> WebAgentGeneration::SelectResourceAsset(
    const Context& ctx, const ResourceSelectionInput& input) const {
  PLUVO_TRY(Authorize(ctx, input.document_id, input.section_id));
  if (!deps_.list_document_resources) return Error("project resources unavailable");
  auto listed = deps_.list_document_resources(ctx, project_id_);
  // The listing's own error is replaced by this fixed message, so its details do not reach the
  // agent.
  if (!listed.ok()) return Error("project resources unavailable");
  // Trimming happens after authorization, so a padded ID still fails against a run target but can
  // match a resource when the run has none.
  const std::string document_id = TrimSpaceCopy(input.document_id);
  const std::string section_id = TrimSpaceCopy(input.section_id);
  for (const auto& resource : listed->resources) {
    if (resource.document_id != document_id || resource.section_id != section_id) continue;
    if (!deps_.update_selected_asset) return Error("generation service is not configured");
    // The section doubles as the resource: for section s1 of document d1, resource_id is s1 and
    // source_document_id is d1.
    return deps_.update_selected_asset(
        ctx, project_id_,
        dg::UpdateSelectedGenerationAssetRequest{.selected = input.selected,
                                                 .append = input.append,
                                                 .resource_type = resource.type,
                                                 .resource_id = resource.section_id,
                                                 .resource_title = resource.title,
                                                 .media_asset_id = input.asset_id,
                                                 .source_document_id = resource.document_id});
  }
  return Error("document resource not found");
}

// Needs a built server, its generation object and a non-null web, since the server and web are
// dereferenced unchecked.
void ApplyWebGenerationTools(const BuiltGenerationServer& built,
                             std::shared_ptr<const WebAgentGeneration> web) {
  mcp::sdk::Server& server = *built.server;
  server.RemoveTools({std::string(kGenerateMediaBatchName)});

  // A copy, so the longer description does not alter the static definition that
  // RegisterGenerationTools uses.
  mcp::ToolDefinition generate = GenerateMediaTool();
  generate.description += kWebGenerateMediaNote;
  // The handlers capture this string and the shared pointers by value, so they do not depend on
  // the built reference after this call.
  const std::string project = web->project_id();
  std::shared_ptr<GenerationServer> generation = built.generation;
  mcp::AddTool<GenerationMessageInput, GenerationMessageOutput>(
      server, false, nullptr, generate,
      mcp::ShortForm<GenerationMessageInput, GenerationMessageOutput>(
          [generation, project](const Context& ctx,
                                GenerationMessageInput input) -> Result<GenerationMessageOutput> {
            // Naming the document and section is naming the card's document context.
            if (!input.document_context && !input.document_id.empty() &&
                !input.section_id.empty()) {
              // Filled only when both IDs are given and no context was sent; a document alone
              // leaves it unset. The context's project is the web object's, not the input's
              // project_id.
              input.document_context = GenerationDocumentContext{.project_id = project,
                                                                 .document_id = input.document_id,
                                                                 .section_id = input.section_id};
            }
            return generation->CreateGenerationMessage(ctx, project, std::move(input));
          }));

  mcp::AddTool<ResourceSelectionInput, dg::UpdateSelectedGenerationAssetResponse>(
      server, false, nullptr, SelectResourceAssetTool(),
      mcp::ShortForm<ResourceSelectionInput, dg::UpdateSelectedGenerationAssetResponse>(
          [web](const Context& ctx, ResourceSelectionInput input) {
            return web->SelectResourceAsset(ctx, input);
          }));
}

}  // namespace pluvo::mcpservers::generationtools
