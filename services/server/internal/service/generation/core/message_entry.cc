// The message entry: the one way a generation request becomes a task. The steps run in a
// fixed order, so that every refusal comes before anything is stored (except the user's
// transcript line once the conversation is settled) and the queued task is answered before
// any result exists.
#include <utility>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/held_releases.h"
#include "services/server/internal/service/generation/core/message_preparation.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/inputs/compact_strings.h"
#include "services/server/internal/service/generation/inputs/prompt_resolver.h"
#include "services/server/internal/service/generation/inputs/prompt_supplements.h"
#include "services/server/internal/service/generation/inputs/reference_bindings.h"
#include "services/server/internal/service/generation/inputs/reference_lists.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/generation/tasks/conversation_ids.h"
#include "services/server/internal/service/generation/transcripts/media_assets_transcript_media.h"
#include "services/server/internal/service/generation/transcripts/transcripts.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;
namespace contract = generationengine;

namespace {

// Also passed as a callback to the two conversation preparations below, so their refusals carry a
// kind in the same way as the ones made here.
Error Classified(std::string_view kind, const Error& err) { return dg::WrapError(kind, err); }

Error ClassifiedText(std::string_view kind, const char* text) {
  // The text goes through "%s" so that a percent sign in it is printed and not read as a format
  // directive.
  return dg::WrapError(kind, Errorf("%s", text));
}

void TrimInPlace(std::string& text) { text = strings::TrimSpaceCopy(text); }

// An account's conversations live in its projects and are created before they are posted
// to: one that does not exist (or is another account's) is not found, rather than a task
// whose conversation cannot be written.
Error RequireAccountConversation(const GenerationService& view, const tasks::Service* store,
                                 std::string_view conversation_id) {
  // Trims its own copy because this check runs before the message's fields are trimmed.
  const std::string id = strings::TrimSpaceCopy(conversation_id);
  // No id, or the default one, passes without a lookup, so only an explicitly named conversation
  // has to exist already.
  if (id.empty() || tasks::IsDefaultGenerationConversationID(id)) return Error();
  if (!store) return Errorf("generation task service is nil");
  PLUVO_ASSIGN_OR_RETURN(
      std::optional<tasks::GenerationConversationRecord> stored,
      store->GetConversation(domain::WithAccount(Context::Background(), view.account_id()), id));
  if (stored) return Error();
  return ClassifiedText(dg::kErrorKindNotFound, "generation session not found");
}

}  // namespace

Result<dg::GenerationMessageResponse> GenerationService::CreateGenerationMessage(
    const Context& request_ctx, dg::GenerationMessageRequest message) const {
  // Everything below works on this view bound to the request. f and execution are references
  // reached through it, so it has to stay alive until the function returns.
  const GenerationService view = ForContext(request_ctx);
  const Fields& f = *view.fields_;
  const execution::GenerationCoordinator& execution = f.execution;

  // Account mode refuses packs before any project or conversation is looked at, so this answer
  // wins over every later refusal.
  if (view.AccountMode() && (!message.source_refs.empty() || !message.prompt_supplements.empty())) {
    return ClassifiedText(dg::kErrorKindDenied, "Web 暂不支持技能包生成");
  }
  // Checked before the admission is taken, so a read-only project never costs a lease.
  PLUVO_TRY(
      view.RequireProjectWrite(message.project_id, message.scope_id, message.conversation_id));
  // The target may name a different project from the message, so it is checked on its own, with no
  // scope or conversation.
  if (message.notification_target) {
    PLUVO_TRY(view.RequireProjectWrite(message.notification_target->project_id, "", ""));
  }
  if (view.AccountMode()) {
    PLUVO_TRY(RequireAccountConversation(view, f.generation_tasks.get(), message.conversation_id));
  }

  // Declared ahead of the first reservation and passed to both preparations, so what they take
  // stays held through the submission and through each early return in between.
  HeldReleases held;
  PLUVO_ASSIGN_OR_RETURN(
      Context ctx, AdmitAndReserveRequestedConversation(view, request_ctx, message.conversation_id,
                                                        &held, Classified));

  TrimInPlace(message.kind);
  // Trimmed and compared without regard to case, so " Prompt_Optimize " is refused too.
  if (strings::EqualFold(strings::TrimSpace(message.text_purpose), "prompt_optimize")) {
    return ClassifiedText(dg::kErrorKindInvalidInput,
                          "提示词优化已下线，请使用普通文本生成或 Agent 会话");
  }
  TrimInPlace(message.conversation_id);
  TrimInPlace(message.scope_id);
  // Recorded before the default is filled in. Afterwards a scope the caller sent as "studio" could
  // not be told from the default, and the later conversation step needs the difference.
  const bool scope_given = !message.scope_id.empty();
  if (!scope_given) message.scope_id = "studio";
  message.project_id = scope::GenerationProjectIDForRequest(message.project_id, "");
  // The notification target's project is only a fallback: a project named by the message itself
  // wins.
  if (message.project_id.empty() && message.notification_target) {
    message.project_id =
        scope::GenerationProjectIDForRequest(message.notification_target->project_id, "");
  }
  // Trimming the prompt here turns one made only of spaces into an empty one, which the
  // missing-prompt check further down then catches.
  for (std::string* text :
       {&message.prompt, &message.route_id, &message.family_id, &message.version_id,
        &message.provider, &message.model, &message.asset_title}) {
    TrimInPlace(*text);
  }

  const inputs::PromptResolver prompts(f.prompt_references);
  PLUVO_TRY(prompts.ResolveReferences(ctx, &message));
  message.prompt_supplements = inputs::NormalizePromptSupplements(message.prompt_supplements);
  // The two lists are cleaned here, before the document context receives the message, and again
  // with duplicates removed afterwards, since that step may change the message.
  message.reference_urls = inputs::CompactStrings(message.reference_urls);
  message.reference_asset_ids = inputs::CompactStrings(message.reference_asset_ids);
  message.reference_bindings =
      inputs::NormalizeGenerationReferenceBindings(message.reference_bindings);
  const inputs::ContextResolver documents = view.DocumentContext();
  if (Error err = documents.ApplyDocumentContext(ctx, &message)) {
    return Classified(dg::kErrorKindInvalidInput, err);
  }
  // The document context may have named the project.
  PLUVO_TRY(
      view.RequireProjectWrite(message.project_id, message.scope_id, message.conversation_id));
  // Runs after the document context, so the section heading is used only when neither the caller
  // nor that step supplied a title.
  if (message.asset_title.empty() && message.notification_target) {
    message.asset_title = strings::TrimSpaceCopy(message.notification_target->section.heading_text);
  }
  message.prompt =
      inputs::ApplyPromptSupplementTemplates(message.prompt, message.prompt_supplements);
  message.prompt_supplements.clear();
  message.reference_urls = inputs::UniqueCompactStrings(message.reference_urls);
  message.reference_asset_ids = inputs::UniqueCompactStrings(message.reference_asset_ids);
  // The image default applies only when both are empty. A message that names a route but no kind
  // goes to route resolution as it is.
  if (message.kind.empty() && message.route_id.empty()) {
    message.kind = std::string(contract::kKindImage);
  }
  inputs::MergeOrderedReferenceAdditions(&message);

  Result<contract::ModelRoute> resolved = view.ResolveGenerationRoute(ctx, message);
  if (!resolved.ok()) return Classified(dg::kErrorKindInvalidInput, resolved.error());
  const contract::ModelRoute route = std::move(resolved).value();
  // "none" drops even a prompt the caller gave, "optional" accepts an empty one, and every other
  // mode refuses an empty one.
  if (route.prompt_mode == "none") {
    message.prompt.clear();
  } else if (route.prompt_mode != "optional" && message.prompt.empty()) {
    return ClassifiedText(dg::kErrorKindInvalidInput, "缺少 prompt");
  }
  // From here there are two prompts: message.prompt stays as the user wrote it, pack links
  // included, while provider_prompt receives the expanded text. The first goes to the transcript
  // and the task, the second to the request.
  std::string provider_prompt = message.prompt;
  // Account mode expands no pack content.
  if (!message.prompt.empty() && !view.AccountMode()) {
    PLUVO_ASSIGN_OR_RETURN(inputs::ExpandedPrompt expanded,
                           prompts.ExpandTemplate(ctx, message.project_id, message.prompt));
    provider_prompt = std::move(expanded.prompt);
    message.source_refs.insert(message.source_refs.end(), expanded.source_refs.begin(),
                               expanded.source_refs.end());
  }
  // The second preparation works on the resolved route. The conversation may have changed since
  // the first one, while references were being resolved, and a conversation deleted in that time
  // is refused here as a conflict.
  PLUVO_ASSIGN_OR_RETURN(
      tasks::GenerationConversationRecord conversation,
      TakeRouteAndReserveConversation(view, documents, route, scope_given, request_ctx, &ctx, &held,
                                      &message, Classified));
  // The line is written before references are resolved and the request is validated, so a refusal
  // from either still leaves the user's message in the transcript. Without media assets no line is
  // written.
  if (f.media_assets) {
    transcripts::Transcripts(transcripts::MediaAssetsTranscriptMedia(*f.media_assets))
        .Append(conversation, {.role = "user", .kind = message.kind, .content = message.prompt});
  }

  Result<std::vector<std::string>> references =
      view.ResolveGenerationInputReferences(route, message);
  if (!references.ok()) return Classified(dg::kErrorKindInvalidInput, references.error());
  // Settled before the copy below, so that the stored message and the provider's request name the
  // same model.
  message.model = execution::GenerationRequestedModel(message.model, route);
  // A separate copy takes the expanded prompt. Putting it into message would store pack content in
  // the task.
  dg::GenerationMessageRequest for_provider = message;
  for_provider.prompt = std::move(provider_prompt);
  contract::Request request = GenerationRequestFromMessage(*references, for_provider, route);
  // Overwrites the prompt set by the conversion above, so it has to come after it and before
  // validation, which then sees the final text.
  request.prompt = documents.ProviderPrompt(ctx, route.kind, for_provider);
  if (Error err = view.ValidateGenerationRequest(ctx, request, route)) {
    return Classified(dg::kErrorKindInvalidInput, err);
  }

  // message is what the task records and request is what the provider receives, so the two prompts
  // part here for good.
  return execution.Submit(ctx, "", message, route, std::move(request));
}

}  // namespace pluvo::service::generation::core
