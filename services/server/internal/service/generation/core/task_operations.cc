// Operations on generation tasks that already exist. The retry is the one with a procedure
// of its own: it rebuilds the request from the stored task, resolves it again against the
// current catalog and resubmits it under the same task id.
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/on_exit.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/inputs/prompt_resolver.h"
#include "services/server/internal/service/generation/inputs/reference_lists.h"
#include "services/server/internal/service/generation/tasks/task_record.h"
#include "services/server/internal/service/generation/text/prompt_layers.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;
namespace contract = generationengine;

namespace {

// Pairs a fixed text with an error kind, so callers can sort refusals by kind while the message
// stays readable.
Error RetryRefusal(std::string_view kind, std::string text) {
  return dg::WrapError(kind, Error(std::move(text)));
}

// The task's pack releases as a request names them; a stored value that is not such a list
// names none, as a request without them would.
std::vector<dg::ContentSourceRef> RetrySourceRefs(const json::Value& stored) {
  std::vector<dg::ContentSourceRef> refs;
  // Null is the ordinary case of a task without references, and is answered before any conversion.
  if (stored.is_null()) return refs;
  Result<std::string> text = json::MarshalChecked(stored);
  // The stored value is turned into text and parsed again as typed references. On failure a fresh
  // empty list is returned instead of refs, which may already be partly filled.
  if (!text.ok() || json::Unmarshal(*text, &refs)) return {};
  return refs;
}

// What the task was built from, as far as the task keeps it. Scope, project name, document
// context, notification target, text context, supplements and bindings start empty.
dg::GenerationMessageRequest RetryRequestFromTask(const tasks::GenerationTaskRecord& task) {
  // The batch and conversation ids are carried over, so a retried task stays in its place: item
  // "shot-3" at index 2 is still that item afterwards. The params are copied whole, because the
  // steps below read more out of them.
  dg::GenerationMessageRequest request{
      .batch_id = task.batch_id,
      .batch_item_id = task.batch_item_id,
      .batch_index = task.batch_index,
      .kind = task.kind,
      .conversation_id = task.conversation_id,
      .project_id = task.project_id,
      .document_id = task.document_id,
      .section_id = task.section_id,
      .source_section_version_id = task.source_section_version_id,
      .capability_id = task.capability_id,
      .resource_type = task.resource_type,
      .route_id = task.route_id,
      .family_id = task.family_id,
      .version_id = task.version_id,
      .provider = task.provider,
      .model = task.model,
      .prompt = task.prompt,
      .asset_title = tasks::GenerationAssetTitleFromTask(task),
      .reference_urls = task.reference_urls,
      .reference_asset_ids = task.reference_asset_ids,
      .params = task.params,
      .source_refs = RetrySourceRefs(task.source_refs),
  };
  // Reference items have no field of their own on the task; they are recovered from the params.
  // When the params hold none, the request's list stays as it was initialised.
  if (auto items = inputs::GenerationReferenceItemsFromParams(task.params)) {
    request.reference_items = std::move(*items);
  }
  // The prompt's purpose and its resolved context also live in the params. ResolvePromptLayers
  // works on them later.
  auto [purpose, context] = text::LayersFromParams(task.params);
  request.text_purpose = std::move(purpose);
  request.resolved_text_context = std::move(context);
  return request;
}

}  // namespace

// The checks run from cheap to costly: write rule, workspace lease, pending admission, archive
// retry, and only then the rebuild and resubmission. A refusal along the way leaves the work of
// later steps undone, so keep the order when adding one.
Result<dg::GenerationMessageResponse> GenerationService::RetryGenerationTask(
    const Context& ctx, std::string_view task_id) const {
  // Everything below goes through this view, which is bound to the caller's context. It must stay
  // a named local: f and execution are references into it.
  const GenerationService view = ForContext(ctx);
  const Fields& f = *view.fields_;
  const execution::GenerationCoordinator& execution = f.execution;
  // Comes before the lease, so a retry denied by the write rule never takes one.
  PLUVO_TRY(view.RequireTaskWrite(task_id));
  PLUVO_ASSIGN_OR_RETURN(WorkspaceLease lease, view.BeginWorkspaceAdmission(ctx));
  // Gives the lease back on every way out, early refusals included. The final Submit is evaluated
  // before this object is destroyed, so the lease covers it too.
  OnExit admitted(std::move(lease));

  // A task whose first submission is still being confirmed must not be resubmitted under the same
  // id. Asked before the archive retry and before the store is read, so the refusal changes
  // nothing.
  if (execution.AdmissionPending(task_id)) {
    return RetryRefusal(dg::kErrorKindConflict, "原任务正在确认入队，请等待操作结束");
  }
  PLUVO_ASSIGN_OR_RETURN(execution::GenerationCoordinator::ArchiveRetry archived,
                         execution.RetryArchive(ctx, task_id));
  // When the archive retry takes the task on, its answer is final and nothing is generated again.
  // Otherwise the retry continues as a new submission.
  if (archived.handled) return std::move(archived.turn);

  if (!f.generation_tasks) {
    return RetryRefusal(dg::kErrorKindInternal, "generation task service is nil");
  }
  // The pair holds the record and whether it was found. A failed read is reported as internal,
  // while a missing row is reported as not found.
  Result<std::pair<tasks::GenerationTaskRecord, bool>> stored = f.generation_tasks->Get(task_id);
  if (!stored.ok()) return dg::WrapError(dg::kErrorKindInternal, stored.error());
  if (!stored->second) return RetryRefusal(dg::kErrorKindNotFound, "generation task not found");
  // Refers into stored, which lives to the end of the function; the attempt recorder below relies
  // on that as well.
  const tasks::GenerationTaskRecord& task = stored->first;
  // Records why this retry went no further; the record's own failure must not hide that.
  const auto record_attempt = [&](std::string_view message, const Error& err) {
    (void)f.generation_tasks->RecordAttempt(task.id, "retry", task.status, message, err);
  };

  dg::GenerationMessageRequest request = RetryRequestFromTask(task);
  // Changes the request in place, so it has to run before the provider prompt is copied from it.
  if (Error err = text::ResolvePromptLayers(ctx, &request)) {
    return dg::WrapError(dg::kErrorKindInvalidInput, err);
  }
  // An account expands no prompt-library content: the stored prompt goes as it is.
  std::string provider_prompt = request.prompt;
  // Only the provider's copy is expanded. A stored "a gull" followed by a prompt-pack link is sent
  // as "a gull" followed by the entry's text, while request.prompt keeps the link, so another
  // retry can expand it again.
  if (domain::AccountID(ctx).empty() && !request.prompt.empty()) {
    const inputs::PromptResolver prompts(f.prompt_references);
    Result<inputs::ExpandedPrompt> expanded =
        prompts.ExpandTemplate(ctx, request.project_id, request.prompt);
    if (!expanded.ok()) {
      // The attempt is logged under the task's current status: a failed task stays failed and
      // gains a line saying why.
      record_attempt("提示词包解析失败。", expanded.error());
      return expanded.error();
    }
    provider_prompt = std::move(expanded->prompt);
    request.source_refs.insert(request.source_refs.end(), expanded->source_refs.begin(),
                               expanded->source_refs.end());
  }
  const inputs::ContextResolver documents = view.DocumentContext();
  // The task does not keep the project's name, so it is looked up again for the document context.
  request.project_name = documents.ProjectName(ctx, request.project_id);

  Result<contract::ModelRoute> resolved = view.ResolveGenerationRoute(ctx, request);
  if (!resolved.ok()) return dg::WrapError(dg::kErrorKindInvalidInput, resolved.error());
  const contract::ModelRoute route = std::move(resolved).value();
  // The resolved route overrides the stored ids, since the catalog may have changed since the task
  // was made. The model is treated differently: a stored one is kept, and only an empty one takes
  // the route's.
  request.kind = route.kind;
  request.route_id = route.id;
  request.family_id = route.family_id;
  request.version_id = route.version_id;
  request.provider = route.provider;
  if (request.model.empty()) request.model = route.model;
  // The route can exist in the catalog while its provider has no configuration. That is reported
  // as unavailable, apart from the invalid-input refusals around it.
  if (Error err = view.RequireGenerationRouteConfigured(ctx, route)) {
    record_attempt("重试所需供应商未配置。", err);
    return dg::WrapError(dg::kErrorKindUnavailable, err);
  }

  // Needs the route fields filled in above, as references are resolved for that route.
  Result<std::vector<std::string>> references =
      view.ResolveGenerationInputReferences(route, request);
  if (!references.ok()) return dg::WrapError(dg::kErrorKindInvalidInput, references.error());
  request.model = execution::GenerationRequestedModel(request.model, route);
  // From here there are two requests: request, with the prompt as stored, goes on the record, and
  // for_provider, with the expanded prompt, is what the provider request is built from.
  dg::GenerationMessageRequest for_provider = request;
  for_provider.prompt = std::move(provider_prompt);
  contract::Request provider_request =
      GenerationRequestFromMessage(*references, for_provider, route);
  // Replaces the prompt set by the conversion above with the one that carries the document
  // context. It precedes validation, so the check sees the text that will be sent.
  provider_request.prompt = documents.ProviderPrompt(ctx, route.kind, for_provider);
  if (Error err = view.ValidateGenerationRequest(ctx, provider_request, route)) {
    return dg::WrapError(dg::kErrorKindInvalidInput, err);
  }
  // Reusing the task's id makes the retry update the existing row instead of adding a second one.
  return execution.Submit(ctx, task.id, request, route, std::move(provider_request));
}

}  // namespace pluvo::service::generation::core

namespace pluvo::service::generation::core {

// Bound to the caller's context like the retry. The temporary view lives until the whole return
// expression has been evaluated, so the call may safely use its fields.
Result<dg::GenerationMessageResponse> GenerationService::PollGenerationResult(
    const Context& ctx, std::string_view task_id) const {
  return ForContext(ctx).fields_->execution.PollGenerationResult(ctx, task_id);
}

// Takes no context, so it reads in whatever scope this service object already has; the same holds
// for the other operations below that use fields_ directly.
Result<GenerationTasksResponse> GenerationService::ListGenerationTasks(
    const execution::GenerationTaskListQuery& query) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<tasks::GenerationTaskRecord> listed,
                         fields_->execution.ListGenerationTasks(query));
  return GenerationTasksResponse{.tasks = std::move(listed)};
}

// A read, so it passes no write rule. An unknown id is told by the answer's found flag.
execution::ClientTaskAnswer GenerationService::GetGenerationTask(std::string_view task_id) const {
  return fields_->execution.GetGenerationTask(task_id);
}

// The write rule comes first, and a refusal travels in the answer's err with the other members
// left at their defaults. The changes below follow the same pattern.
execution::ClientTaskAnswer GenerationService::UpdateGenerationTaskAsset(
    std::string_view task_id, int64_t slot,
    const dg::UpdateGenerationTaskAssetRequest& request) const {
  if (Error err = RequireTaskWrite(task_id)) return {.err = std::move(err)};
  return fields_->execution.UpdateGenerationTaskAsset(task_id, slot, request);
}

execution::ClientTaskAnswer GenerationService::DeleteGenerationTaskAsset(std::string_view task_id,
                                                                         int64_t slot) const {
  if (Error err = RequireTaskWrite(task_id)) return {.err = std::move(err)};
  return fields_->execution.DeleteGenerationTaskAsset(task_id, slot);
}

execution::ClientTaskAnswer GenerationService::CancelGenerationTask(
    std::string_view task_id) const {
  if (Error err = RequireTaskWrite(task_id)) return {.err = std::move(err)};
  return fields_->execution.CancelGenerationTask(task_id);
}

// The answer also carries the tasks that remain, so a client can refresh its list without a second
// call.
execution::ClientTaskDeletion GenerationService::DeleteGenerationTask(
    std::string_view task_id) const {
  if (Error err = RequireTaskWrite(task_id)) return {.err = std::move(err)};
  return fields_->execution.DeleteGenerationTask(task_id);
}

Error GenerationService::PollPendingGenerationTasks(const Context& ctx, int64_t limit) const {
  return fields_->execution.PollPendingGenerationTasks(ctx, limit);
}

// Returns nothing, so a caller cannot learn the outcome from here.
void GenerationService::PollGenerationTask(const Context& ctx,
                                           const tasks::GenerationTaskRecord& task) const {
  fields_->execution.PollGenerationTask(ctx, task);
}

}  // namespace pluvo::service::generation::core
