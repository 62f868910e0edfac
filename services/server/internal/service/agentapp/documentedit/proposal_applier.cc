/*
 * Turns an agent's document proposal into one version-conditioned write and an event that carries
 * the result. Apply checks the ids and the target, reads the current document, builds an update
 * from either a merged section or the whole proposed content, and saves it before publishing. The
 * text that was read and the expected version belong together: a merge is made against that
 * content and must be saved against that version. Refusals from the id checks through the save go
 * through RejectProposal, which reports the reason and also returns it as an error.
 */
#include "services/server/internal/service/agentapp/documentedit/proposal_applier.h"

#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/agentapp/documentedit/section_merge.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"

namespace pluvo::service::agentapp::documentedit {

namespace {

// The log keeps the bare reason, while the event and the returned error carry the wrapped text. A
// failure to publish is only logged, so the caller still receives the refusal itself and not the
// publishing error.
Error RejectProposal(const agentevents::AgentEventBus& bus,
                     const agentcontracts::AgentMessageRequest& request,
                     std::string_view document_id, const Error& reason) {
  Error err = Errorf("未应用 Agent 文档更新：%w", reason);
  Log().Warn("agent document proposal rejected", {{"session_id", request.session_id},
                                                  {"project_id", request.project_id},
                                                  {"document_id", document_id},
                                                  {"error", reason.Message()}});
  Error published = bus.PublishEvent({.project_id = request.project_id,
                                      .type = std::string(agentcontracts::kTypeActivity),
                                      .message = err.Message()});
  if (published) {
    Log().Warn("publishing agent document proposal refusal failed",
               {{"session_id", request.session_id}, {"error", published.Message()}});
  }
  return err;
}

}  // namespace

Error AgentDocumentProposalApplier::Apply(const Context& ctx,
                                          const agentcontracts::AgentDocumentProposal& proposal,
                                          std::string_view, std::string_view,
                                          const agentevents::AgentEventBus& bus,
                                          const agentcontracts::AgentMessageRequest& request) {
  if (!workspace_) return Error("未应用 Agent 文档更新：文档服务不可用");
  const std::string document_id = strings::TrimSpaceCopy(proposal.document_id);
  if (request.project_id.empty() || document_id.empty()) {
    return RejectProposal(bus, request, document_id, Error("文档更新方案缺少项目或文档标识"));
  }
  const std::optional<agentcontracts::AgentDocumentTarget>& target = request.target;
  // Both conditions are needed: "edit_source" with an empty section id is handled as a
  // whole-document proposal, as is a message without a target.
  const bool section_edit =
      target && target->write_mode == "edit_source" && !target->section_id.empty();
  // A message without a target skips this check, and the proposal's own trimmed id then decides
  // which document is changed.
  if (target && target->document_id != document_id) {
    return RejectProposal(bus, request, document_id, Error("更新方案与目标文档不一致"));
  }
  Result<std::optional<documentrecords::WorkspaceDocument>> current =
      workspace_->GetWorkspaceDocument(ctx, request.project_id, document_id);
  if (!current.ok()) {
    return RejectProposal(bus, request, document_id, Errorf("读取目标文档：%w", current.error()));
  }
  if (!current->has_value()) {
    return RejectProposal(bus, request, document_id, Error("目标文档不存在"));
  }
  const documentrecords::WorkspaceDocument& doc = **current;

  documentrecords::UpdateWorkspaceDocumentRequest update;
  // A section edit ignores a proposed title, since it may change nothing outside its section.
  if (!proposal.title.empty() && !section_edit) update.title = proposal.title;
  if (section_edit) {
    // A target version of zero or less means that none was given, and the version just read is
    // used instead. With the document at 8, a target version of 7 is refused as a conflict before
    // any merge, while a target version of 0 goes on and saves with 8 expected.
    const int64_t expected = target->version > 0 ? target->version : doc.version;
    if (target->version > 0 && target->version != doc.version) {
      return RejectProposal(bus, request, document_id,
                            documentrecords::NewWorkspaceVersionConflictError(
                                document_id, target->version, doc.version));
    }
    // The merge takes the full current text and gives back a full text, so the update below
    // carries the entire document even though one section was edited.
    Result<std::string> merged =
        MergeAgentDocumentTargetSection(doc.content, proposal.content, target->section_id);
    if (!merged.ok()) return RejectProposal(bus, request, document_id, merged.error());
    // A merge that changes nothing is refused before the write, so no save is made and no patch is
    // announced for it.
    if (*merged == doc.content) {
      return RejectProposal(bus, request, document_id, Error("目标 section 内容没有变化"));
    }
    update.content = std::move(*merged);
    update.expected_version = expected;
  } else {
    // Empty content is left out of the update instead of being sent as an empty document, so a
    // proposal with just a title still reaches the save.
    if (!proposal.content.empty()) update.content = proposal.content;
    // The version that was read: an edit saved while the run worked is not overwritten.
    update.expected_version = doc.version;
  }
  update.is_dirty = false;

  Result<documentrecords::WorkspaceDocumentMutationResponse> saved =
      workspace_->UpdateWorkspaceDocument(ctx, request.project_id, document_id, update);
  if (!saved.ok()) {
    return RejectProposal(bus, request, document_id, Errorf("保存目标文档：%w", saved.error()));
  }
  // The event below carries this list, so an empty one ends here with a refusal and no patch
  // event.
  if (saved->state.documents.empty()) {
    return RejectProposal(bus, request, document_id, Error("保存成功但后端未返回文档状态"));
  }
  PLUVO_ASSIGN_OR_RETURN(std::string proposal_json, json::MarshalChecked(proposal));
  PLUVO_ASSIGN_OR_RETURN(std::string documents_json, json::MarshalChecked(saved->state.documents));
  // Publishing comes after the save because the event holds the documents as the store returned
  // them. Its outcome is what Apply returns.
  return bus.PublishEvent({.type = std::string(agentcontracts::kTypePatchProposed),
                           .message = "已生成文档更新方案。",
                           .document_proposal = json::Raw(std::move(proposal_json)),
                           .documents = json::Raw(std::move(documents_json))});
}

}  // namespace pluvo::service::agentapp::documentedit
