// Streamed text generation: the request is prepared and checked like a message, then the
// coordinator records the task and forwards each piece of text to the caller's emitter. A
// refusal before the hand-over leaves no task behind.
#include <utility>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/held_releases.h"
#include "services/server/internal/service/generation/core/message_preparation.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/inputs/prompt_resolver.h"
#include "services/server/internal/service/generation/inputs/reference_bindings.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/generation/text/prompt_layers.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;
namespace contract = generationengine;

namespace {

Error StreamRefusal(std::string_view kind, const Error& cause) {
  return dg::WrapError(kind, cause);
}

void TrimStreamField(std::string& text) { text = strings::TrimSpaceCopy(text); }

bool CarriesReferences(const dg::GenerationMessageRequest& message) {
  return !message.reference_urls.empty() || !message.reference_asset_ids.empty() ||
         !inputs::GenerationReferenceBindingsForPayload(message).empty();
}

}  // namespace

Error GenerationService::StreamGenerationText(const Context& request_ctx,
                                              dg::GenerationMessageRequest message,
                                              const execution::TextStreamEmit& emit) const {
  const GenerationService view = ForContext(request_ctx);
  const Fields& f = *view.fields_;
  const execution::GenerationCoordinator& execution = f.execution;

  HeldReleases held;
  PLUVO_ASSIGN_OR_RETURN(
      Context ctx, AdmitAndReserveRequestedConversation(view, request_ctx, message.conversation_id,
                                                        &held, StreamRefusal));
  if (!emit) return StreamRefusal(dg::kErrorKindInternal, Errorf("stream emitter is required"));

  message.kind = std::string(contract::kKindText);
  TrimStreamField(message.conversation_id);
  TrimStreamField(message.scope_id);
  const bool scope_given = !message.scope_id.empty();
  if (!scope_given) message.scope_id = "studio";
  message.project_id = scope::GenerationProjectIDForRequest(message.project_id, "");
  for (std::string* text : {&message.prompt, &message.route_id, &message.family_id,
                            &message.version_id, &message.provider, &message.model}) {
    TrimStreamField(*text);
  }
  message.text_purpose = strings::ToLower(strings::TrimSpace(message.text_purpose));

  if (Error err = text::ResolvePromptLayers(ctx, &message)) {
    return StreamRefusal(dg::kErrorKindInvalidInput, err);
  }
  if (message.prompt.empty()) {
    return StreamRefusal(dg::kErrorKindInvalidInput, Errorf("缺少 prompt"));
  }
  // Unlike the message entry, a stream expands the prompt library's template under an
  // account too.
  const inputs::PromptResolver prompts(f.prompt_references);
  PLUVO_ASSIGN_OR_RETURN(inputs::ExpandedPrompt expanded,
                         prompts.ExpandTemplate(ctx, message.project_id, message.prompt));
  message.source_refs.insert(message.source_refs.end(), expanded.source_refs.begin(),
                             expanded.source_refs.end());

  // A named route is looked up by its id alone, so that a route of another kind is refused
  // as not a text route rather than as a kind the catalog did not expect. Without a route
  // the text kind stays and is refused for naming none.
  dg::GenerationMessageRequest lookup = message;
  if (!lookup.route_id.empty()) lookup.kind.clear();
  Result<contract::ModelRoute> resolved = view.ResolveGenerationRoute(ctx, lookup);
  if (!resolved.ok()) return StreamRefusal(dg::kErrorKindInvalidInput, resolved.error());
  const contract::ModelRoute route = std::move(resolved).value();
  if (route.kind != contract::kKindText) {
    return StreamRefusal(dg::kErrorKindInvalidInput,
                         Errorf("generation route is not a text route"));
  }
  if (CarriesReferences(message) && !route.supports_reference_urls) {
    return StreamRefusal(dg::kErrorKindInvalidInput, Errorf("此模型未声明图片理解能力"));
  }
  PLUVO_ASSIGN_OR_RETURN(
      tasks::GenerationConversationRecord conversation,
      TakeRouteAndReserveConversation(view, view.DocumentContext(), route, scope_given, request_ctx,
                                      &ctx, &held, &message, StreamRefusal));
  Result<std::vector<std::string>> references =
      view.ResolveGenerationInputReferences(route, message);
  if (!references.ok()) return StreamRefusal(dg::kErrorKindInvalidInput, references.error());
  dg::GenerationMessageRequest for_provider = message;
  for_provider.prompt = std::move(expanded.prompt);
  contract::Request request = GenerationRequestFromMessage(*references, for_provider, route);

  return execution.StreamPluginText(ctx, emit, message, route, std::move(request), conversation);
}

}  // namespace pluvo::service::generation::core
