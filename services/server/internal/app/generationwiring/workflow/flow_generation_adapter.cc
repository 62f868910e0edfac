#include "services/server/internal/app/generationwiring/workflow/flow_generation_adapter.h"

#include <string>

#include "packages/base/strings.h"

namespace pluvo::app::generationwiring::workflow {
namespace {

using domain::generationrecords::CreateGenerationConversationRequest;
using domain::generationrecords::GenerationDocumentContext;
using domain::generationrecords::GenerationMessageRequest;

constexpr std::string_view kFlowScope = "agent";
constexpr std::string_view kFallbackProjectName = "项目";
constexpr std::string_view kTitleSeparator = " · ";

std::string KindLabel(std::string_view kind) {
  const std::string word = strings::ToLower(strings::TrimSpace(kind));
  if (word == "text") return "文本";
  if (word == "audio") return "音频";
  if (word == "image") return "图片";
  if (word == "video") return "视频";
  return std::string(kind);
}

bool IsMediaKind(std::string_view kind) {
  const std::string word = strings::ToLower(strings::TrimSpace(kind));
  return word == "image" || word == "video";
}

}  // namespace

void FlowGenerationAdapter::EnsureConversation(const Context& ctx,
                                               const std::string& conversation_id,
                                               const FlowGenerationRequest& request) const {
  if (!tasks_ || !service_) return;
  Result<bool> known = tasks_->HasConversation(ctx, conversation_id);
  if (!known.ok() || *known) return;

  std::string name;
  if (projects_) {
    Result<std::string> stored =
        projects_->ProjectName(ctx, strings::TrimSpace(request.project_id));
    if (stored.ok()) name = strings::TrimSpaceCopy(*stored);
  }
  if (name.empty()) name = kFallbackProjectName;
  CreateGenerationConversationRequest create{
      .id = conversation_id,
      .scope_id = std::string(kFlowScope),
      .kind = request.kind,
      .title = name + std::string(kTitleSeparator) + KindLabel(request.kind)};
  // The message is what matters; without its own conversation it still lands in the scope.
  service_->CreateGenerationConversation(ctx, create).error().Ignore();
}

Result<std::string> FlowGenerationAdapter::SubmitFlowGeneration(
    const Context& ctx, const FlowGenerationRequest& request) const {
  if (!service_) return Error("generation service unavailable", ErrorKind::kUnavailable);
  const std::string conversation_id =
      strings::TrimSpaceCopy(request.project_id) + "-" + request.kind;
  EnsureConversation(ctx, conversation_id, request);

  GenerationMessageRequest message;
  message.scope_id = std::string(kFlowScope);
  message.kind = request.kind;
  message.route_id = request.route_id;
  message.prompt = request.prompt;
  message.params = request.params;
  message.asset_title = request.asset_title;
  message.capability_id = request.capability_id;
  message.resource_type = request.resource_type;
  message.document_id = request.document_id;
  message.section_id = request.section_id;
  message.reference_asset_ids = request.reference_asset_ids;
  message.reference_urls = request.reference_urls;
  message.project_id = request.project_id;
  message.conversation_id = conversation_id;
  for (const FlowValueItem& item : request.reference_items) {
    message.reference_items.push_back({.asset_id = item.asset_id, .url = item.url});
  }
  // A flow offers its own choice to the user; the studio's automatic pick would pre-empt it.
  message.skip_default_selection = IsMediaKind(request.kind);
  if (!strings::TrimSpace(request.document_id).empty() ||
      !strings::TrimSpace(request.section_id).empty()) {
    message.document_context = GenerationDocumentContext{.project_id = request.project_id,
                                                         .document_id = request.document_id,
                                                         .section_id = request.section_id};
  }
  PLUVO_ASSIGN_OR_RETURN(domain::generationrecords::GenerationMessageResponse answer,
                         service_->CreateGenerationMessage(ctx, message));
  return std::move(answer.id);
}

std::shared_ptr<FlowGenerationSubmitter> NewWorkflowSubmitter(
    std::shared_ptr<const WorkflowGenerationService> service,
    std::shared_ptr<const WorkflowTaskStore> tasks,
    std::shared_ptr<const WorkflowProjects> projects) {
  return std::make_shared<FlowGenerationAdapter>(std::move(service), std::move(tasks),
                                                 std::move(projects));
}

}  // namespace pluvo::app::generationwiring::workflow
