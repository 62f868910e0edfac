/*
 * Turns an agent's question into a stored card, announces it on the run's event stream and blocks
 * until the card is decided or the wait ends. Both ask methods build a CreateRequest and share
 * AskOnce, which reuses or creates a card and then calls Wait; the await method looks up an
 * existing card and goes to Wait directly. Form checks and prompt replacement run before the card
 * is stored, because the stored intent is what the user confirms. The binding supplies the
 * session, run, services, publisher and clock that all of these steps share.
 */
#include "services/server/internal/mcpservers/selection/tools.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/clip.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/httpserver/server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"

namespace pluvo::mcpservers::selection {
namespace {

namespace sel = service::selections;
namespace contracts = service::agentcontracts;

std::string TrimmedText(std::string_view text) { return strings::TrimSpaceCopy(text); }

// The key names the one field that differs between callers: a count of options or fields for a new
// card, the status for a card that already existed.
void LogInvocation(std::string_view tool, std::string_view selection_id, std::string_view key,
                   log::Value value) {
  log::Default().Debug("document mcp tool invoked", {{"tool", std::string(tool)},
                                                     {"selection_id", std::string(selection_id)},
                                                     {std::string(key), std::move(value)}});
}

// The agent's intent as written; the selection service normalises and checks it.
std::optional<sel::GenerationPlanIntent> IntentFromMCP(
    const std::optional<GenerationPlanIntentInput>& intent) {
  if (!intent) return std::nullopt;
  // Copying the range turns each input item into its base record. Nothing is lost, since the input
  // type adds only static descriptions; data members added there would be cut off here.
  return sel::GenerationPlanIntent{.version = intent->version,
                                   .operation = intent->operation,
                                   .conversation_title = intent->conversation_title,
                                   .items = {intent->items.begin(), intent->items.end()}};
}

// Copies field by field because the input form and the card's field are separate records; a member
// added to both must be added here too, or it is dropped.
std::vector<sel::FormField> FieldsFromMCP(const std::vector<FormFieldInput>& fields) {
  std::vector<sel::FormField> out;
  for (const auto& f : fields) {
    sel::FormField field{.id = f.id,
                         .label = f.label,
                         .type = f.type,
                         .kind = f.kind,
                         .description = f.description,
                         .options = {f.options.begin(), f.options.end()},
                         .min = f.min,
                         .max = f.max,
                         .unit = f.unit,
                         .required = f.required};
    // Assigned only when the agent sent a default, so an absent one leaves the card field's member
    // as it was constructed.
    if (f.default_value) field.default_value = *f.default_value;
    out.push_back(std::move(field));
  }
  return out;
}

// The item's target: each id from the document context when it has one, else its own.
std::pair<std::string, std::string> IntentTarget(const sel::GenerationPlanIntentItem& item) {
  std::string document = TrimmedText(item.document_id), section = TrimmedText(item.section_id);
  // The two ids are overridden independently. With item ids d1 and s1 and a context holding d2 and
  // a blank section, the result is d2 and s1.
  if (item.document_context) {
    if (std::string d = TrimmedText(item.document_context->document_id); !d.empty()) document = d;
    if (std::string s = TrimmedText(item.document_context->section_id); !s.empty()) section = s;
  }
  return {document, section};
}

// The NUL between the ids keeps different pairs apart: without it, "ab" with "c" and "a" with "bc"
// would both give "abc".
std::string SectionKey(std::string_view document, std::string_view section) {
  return std::string(document) + '\0' + std::string(section);
}

// The prompt a user confirms for a resource section is the section's own generation prompt,
// whatever the agent wrote.
Error ApplyDocumentResourcePrompts(const Context& ctx, const service::documents::Service* documents,
                                   std::string_view project_id, std::string_view kind,
                                   std::optional<sel::GenerationPlanIntent>* intent) {
  // Forms of another kind, or without an intent, pass through before the document service is
  // needed, so they work even when it is absent.
  if (!*intent || TrimmedText(kind) != "generation_plan") return Error();
  if (!documents) return Error("loading document resource prompts: document service unavailable");
  auto listed = documents->ListWorkspaceDocumentResources(ctx, project_id);
  if (!listed.ok()) return Errorf("loading document resource prompts: %w", listed.error());
  struct Indexed {
    std::string prompt;
    std::string type;
  };
  // Kept beside the section map to tell an unlisted document, whose items are left alone, from a
  // listed document that lacks the wanted section, which is an error.
  std::set<std::string> indexed_documents;
  std::map<std::string, Indexed> sections;
  for (const auto& r : listed->resources) {
    const std::string document = TrimmedText(r.document_id), section = TrimmedText(r.section_id);
    // A resource with a blank id could not be addressed by an item, so it enters neither index.
    if (document.empty() || section.empty()) continue;
    indexed_documents.insert(document);
    // When two resources trim to the same document and section, the later one in the list replaces
    // the earlier.
    sections[SectionKey(document, section)] = {TrimmedText(r.prompt), TrimmedText(r.type)};
  }
  for (sel::GenerationPlanIntentItem& item : (*intent)->items) {
    auto [document, section] = IntentTarget(item);
    // An item whose document is not in the listing keeps the prompt and resource type the agent
    // wrote.
    if (!indexed_documents.contains(document)) continue;
    auto it = sections.find(SectionKey(document, section));
    // A section with a blank prompt counts as no match. One such item fails the whole batch; items
    // before it may already be rewritten, so the caller must discard the intent on error.
    if (it == sections.end() || it->second.prompt.empty()) {
      return Errorf(
          "generation intent item %q does not match a generatable document resource "
          "section",
          ClipForMessage(TrimmedText(item.id)));
    }
    item.prompt = it->second.prompt;
    // The type is replaced along with the prompt, so the stored item describes the section as it
    // is listed now.
    item.resource_type = it->second.type;
  }
  return Error();
}

// A web generation form confirms one image or video of a document resource section inside
// the run's own scope. Checked on the intent as the agent gave it (nothing trimmed but the
// target's emptiness); an item without a document context gets the one it was checked with.
Error ValidateWebGenerationForm(const Context& ctx, const SelectionBinding& binding,
                                const service::documents::Service* documents,
                                std::optional<sel::GenerationPlanIntent>* intent) {
  // The scope callback is tested here because it is called further down, once the cheaper checks
  // have passed.
  if (!binding.run_scoped || !binding.document_scope) {
    return Error("active project Agent required");
  }
  // Requiring exactly one item is also what makes taking the front element below valid.
  if (!*intent || (*intent)->operation != "create_single" || (*intent)->items.size() != 1) {
    return Error("Web supports a single image or video generation per confirmation");
  }
  sel::GenerationPlanIntentItem& item = (*intent)->items.front();
  // From here on the kind is either image or video, which the resource check at the end relies on
  // when it treats everything but image as video.
  if ((item.kind != "image" && item.kind != "video") || !item.source_refs.empty()) {
    return Error("Web generation capability unavailable");
  }
  // An empty scope is accepted; a given one must match exactly, so project p1 admits only
  // "project-p1".
  if (!item.scope_id.empty() && item.scope_id != "project-" + binding.project_id) {
    return Error("generation scope does not match current project");
  }
  std::string document = item.document_id, section = item.section_id;
  if (item.document_context) {
    const sel::GenerationDocumentContext& context = *item.document_context;
    if (!context.project_id.empty() && context.project_id != binding.project_id) {
      return Error("generation target is outside current project");
    }
    if (document.empty()) document = context.document_id;
    if (section.empty()) section = context.section_id;
  }
  // Trimming serves only to detect blank ids; the untrimmed values go on to the comparisons below.
  if (TrimmedText(document).empty() || TrimmedText(section).empty()) {
    return Error("Web generation requires a document resource target");
  }
  // Filling in the context records the project with the item and lets IntentTarget later resolve
  // to the same ids, apart from trimming.
  if (!item.document_context) {
    item.document_context = sel::GenerationDocumentContext{
        .project_id = binding.project_id, .document_id = document, .section_id = section};
  }
  PLUVO_ASSIGN_OR_RETURN(RunDocumentScope scope, binding.document_scope(ctx));
  // A run started on selected text is refused whatever its target. Otherwise a scope without a
  // target admits any document, a target of d1 with no section admits every section of d1, and a
  // target of d1 and s1 refuses d1 with s2.
  if (!scope.selection_text.empty() ||
      (scope.has_target &&
       (scope.target_document_id != document ||
        (!scope.target_section_id.empty() && scope.target_section_id != section)))) {
    return Error("generation target is outside current Agent scope");
  }
  // Reported as unavailable, unlike the refusals above, because the request itself passed them and
  // only the service is missing.
  if (!documents) return Error("document service unavailable", ErrorKind::kUnavailable);
  PLUVO_ASSIGN_OR_RETURN(auto listed,
                         documents->ListWorkspaceDocumentResources(ctx, binding.project_id));
  for (const auto& resource : listed.resources) {
    if (resource.document_id != document || resource.section_id != section) continue;
    // Images go with character, scene and prop resources, videos with storyboard ones. An image
    // request for a storyboard section therefore falls through to the error at the end.
    const bool suits = item.kind == "image" ? (resource.type == "character" ||
                                               resource.type == "scene" || resource.type == "prop")
                                            : resource.type == "storyboard";
    // A matching id with an unsuitable type does not end the search; another entry with the same
    // ids may still suit.
    if (suits) return Error();
  }
  // Also reached when no listed resource has the requested document and section.
  return Error("document resource does not support this generation kind");
}

// The hosted web target's limits on forms other than a generation confirmation.
Error ValidateWebForm(const AskUserFormInput& in) {
  // The kind is compared untrimmed, so " form " is refused although the request built later would
  // trim it. Generation confirmations never get here; the caller sends them to
  // ValidateWebGenerationForm.
  if (in.intent || !(in.kind.empty() || in.kind == "form")) {
    return Error("form capability unavailable");
  }
  for (const auto& field : in.fields) {
    // A single media field refuses the whole form, before any card is created.
    if (field.type == "images" || field.type == "generation_settings") {
      return Error("media form capability unavailable");
    }
  }
  return Error();
}

}  // namespace

// Builds the answer for fresh waits and for cards decided earlier, so both look alike to the
// agent. A card without a decision yields only its id, status and expiry.
AskUserSelectionOutput OutputOf(const sel::Record& card) {
  AskUserSelectionOutput out{
      .expires_at = card.expires_at, .selection_id = card.id, .status = card.status};
  if (card.decision) {
    out.option_id = card.decision->option_id;
    out.custom_text = card.decision->custom_text;
    // A null is left as an absent optional, so the omit-empty field drops the key from the result.
    if (!card.decision->values.is_null()) out.values = card.decision->values;
  }
  return out;
}

// Blocks the calling thread's work until the service returns a card or an error; an error is
// passed on unchanged.
Result<AskUserSelectionOutput> Wait(const Context& ctx, const sel::Service& selections,
                                    std::string_view project_id, std::string_view selection_id,
                                    int64_t timeout_seconds, const TimeSource& time) {
  // Zero, which is also what an omitted timeout decodes to, and negative values become 90. Others
  // are clamped: 10 gives 30, 45 stays 45 and 900 gives 600.
  int64_t seconds = timeout_seconds <= 0 ? 90 : std::clamp<int64_t>(timeout_seconds, 30, 600);
  // Served over HTTP, the call waits minutes for the user: its place among the server's
  // workers goes to others meanwhile.
  httpserver::GiveUpWorkerPlace();
  PLUVO_ASSIGN_OR_RETURN(
      sel::Record card,
      selections.WaitForSelection(ctx, project_id, selection_id, std::chrono::seconds(seconds),
                                  kSelectionPollInterval, time));
  return OutputOf(card);
}

// Resolves the id under which cards are created, found and published. All three tools go through
// it, so a card raised by one can be found by another. A blank argument falls back to the
// binding's project.
std::string SelectionTools::ProjectIDForAgentEvent(std::string_view project_id) const {
  std::string id = TrimmedText(project_id);
  if (id.empty()) id = binding_.project_id;
  std::string clean = domain::CleanProjectID(id);
  // If cleaning leaves nothing, the uncleaned id is used rather than an empty one.
  return clean.empty() ? id : clean;
}

// The common gate of the three tools; the name only fills the error text. Callers hold the
// returned shared pointer through their wait, which keeps the service alive for those minutes.
Result<std::shared_ptr<sel::Service>> SelectionTools::Start(std::string_view tool) const {
  if (!binding_.run_scoped) {
    return Error(std::string(tool) + " is only available on the run-scoped document mcp server");
  }
  if (!binding_.store || !binding_.store->Selections()) {
    return Error("selection service is not configured", ErrorKind::kUnavailable);
  }
  return binding_.store->Selections();
}

// Prefers the binding's own view and falls back to the store when there is no callback or it
// yields null. The result can still be null, so its users check it before listing resources.
std::shared_ptr<const service::documents::Service> SelectionTools::Documents() const {
  if (binding_.documents) {
    if (std::shared_ptr<const service::documents::Service> view = binding_.documents()) return view;
  }
  if (binding_.store) return binding_.store->Documents();
  return nullptr;
}

void SelectionTools::Publish(const contracts::AgentEvent& event,
                             std::string_view project_id) const {
  // The run's publisher speaks for the server's own project only.
  if (!binding_.events) return;
  // Events for another project are dropped without an error, while an empty id is let through.
  if (!project_id.empty() && project_id != binding_.project_id) return;
  binding_.events->PublishEvent(event);
}

namespace {

// Wraps a card payload in the event the run's publisher sends. Serialising can fail, and then
// there is no event at all rather than one with an empty card.
std::optional<contracts::AgentEvent> CardEvent(const sel::Record& card, std::string_view project_id,
                                               std::string_view session_id, std::string_view run_id,
                                               const contracts::AgentCardPayload& payload) {
  contracts::AgentEvent event;
  event.type = "agent.ui";
  event.project_id = std::string(project_id);
  event.session_id = std::string(session_id);
  event.run_id = std::string(run_id);
  event.message = TrimmedText(card.title);
  Result<std::string> text = json::MarshalChecked(payload);
  if (!text.ok()) return std::nullopt;
  event.card = json::Raw(std::move(*text));
  return event;
}

// The stored intent as JSON; empty when the card has none.
std::optional<json::Raw> IntentJSON(const sel::Record& card) {
  // An empty Raw means the card has no intent, while nullopt means its intent could not be
  // serialised. Callers give up publishing only on the second.
  if (!card.intent || card.intent->is_null()) return json::Raw();
  Result<std::string> text = json::MarshalChecked(*card.intent);
  if (!text.ok()) return std::nullopt;
  return json::Raw(std::move(*text));
}

// Asks once per run: an earlier card of the run asking the same question is waited on again,
// or answered as it was decided, instead of being raised and shown a second time. show is
// told each card raised.
Result<AskUserSelectionOutput> AskOnce(const Context& ctx, const sel::Service& selections,
                                       const std::string& project,
                                       const sel::CreateRequest& request, const TimeSource& time,
                                       const std::function<void(const sel::Record&)>& show) {
  // The timeout is not part of the lookup, so repeating a question with a different wait can still
  // find the earlier card. The intent passed here already holds the prompts taken from document
  // resources.
  Result<std::optional<sel::Record>> reusable =
      selections.FindReusable(ctx, project,
                              {.session_id = request.session_id,
                               .run_id = request.run_id,
                               .kind = request.kind,
                               .title = request.title,
                               .prompt = request.prompt,
                               .options = request.options,
                               .fields = request.fields,
                               .intent = request.intent,
                               .allow_custom = request.allow_custom});
  // A failed lookup is treated like no match: the error is dropped and a new card is created.
  if (reusable.ok() && reusable->has_value()) {
    const sel::Record& card = **reusable;
    LogInvocation("reuse_user_selection", card.id, "status", card.status);
    // A card that is no longer pending is answered at once, without waiting or being published
    // again.
    if (card.status != "pending") return OutputOf(card);
    // The wait uses the timeout of the new request, not that of the call which raised the card.
    return Wait(ctx, selections, project, card.id, request.timeout_seconds, time);
  }
  // Creation comes first because show needs the stored card's id, and show comes before Wait
  // because Wait blocks until the user has had a chance to answer.
  PLUVO_ASSIGN_OR_RETURN(sel::Record card, selections.Create(ctx, project, request));
  show(card);
  // Unshown, the card can still be answered through the selection endpoints.
  return Wait(ctx, selections, project, card.id, request.timeout_seconds, time);
}

}  // namespace

// Raises a card of text options. Unlike the form tool it leaves a blank kind blank and passes on
// whether the user may answer in their own words.
Result<AskUserSelectionOutput> SelectionTools::AskUserSelection(const Context& ctx,
                                                                std::string_view project_id,
                                                                AskUserSelectionInput in) const {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sel::Service> selections, Start("ask_user_selection"));
  const std::string project = ProjectIDForAgentEvent(project_id);
  // Texts are trimmed before both lookup and creation, so questions differing only in outer spaces
  // are treated as the same one.
  const sel::CreateRequest request{.session_id = binding_.session_id,
                                   .run_id = binding_.run_id,
                                   .kind = TrimmedText(in.kind),
                                   .title = TrimmedText(in.title),
                                   .prompt = TrimmedText(in.prompt),
                                   .options = {in.options.begin(), in.options.end()},
                                   .intent = IntentFromMCP(in.intent),
                                   .allow_custom = in.allow_custom,
                                   .timeout_seconds = in.timeout_seconds};
  // The callback borrows locals by reference, which holds because AskOnce calls it before
  // returning and does not keep it.
  return AskOnce(ctx, *selections, project, request, *binding_.time, [&](const sel::Record& card) {
    LogInvocation("ask_user_selection", card.id, "options",
                  static_cast<int64_t>(card.options.size()));
    std::optional<json::Raw> card_intent = IntentJSON(card);
    // Leaving here skips only the event; AskOnce still waits on the stored card.
    if (!card_intent) return;
    contracts::AgentCardPayload payload{
        .kind = "selection",
        .selection = contracts::AgentSelectionCardContext{.id = card.id,
                                                          .project_id = project,
                                                          .session_id = card.session_id,
                                                          .run_id = card.run_id,
                                                          .kind = card.kind,
                                                          .allow_custom = card.allow_custom},
        .expires_at = card.expires_at,
        .intent = std::move(*card_intent)};
    if (auto event = CardEvent(card, project, binding_.session_id, binding_.run_id, payload)) {
      Publish(*event, project);
    }
  });
}

// Raises a form card. The order matters: web checks see the intent as the agent gave it, then
// prompts are replaced, and only then is the intent moved into the request.
Result<AskUserSelectionOutput> SelectionTools::AskUserForm(const Context& ctx,
                                                           std::string_view project_id,
                                                           AskUserFormInput in) const {
  // An account in the call's context is what marks it as a web call; without one, neither web
  // check runs.
  const bool web = !domain::AccountID(ctx).empty();
  if (web && in.kind != "generation_plan") PLUVO_TRY(ValidateWebForm(in));
  std::optional<sel::GenerationPlanIntent> intent = IntentFromMCP(in.intent);
  // Fetched once and held, so validation and prompt replacement read through the same service and
  // it outlives both.
  const std::shared_ptr<const service::documents::Service> documents = Documents();
  if (web && in.kind == "generation_plan") {
    // Takes the intent by pointer because it may add a document context, which the prompt
    // replacement below then reads.
    PLUVO_TRY(ValidateWebGenerationForm(ctx, binding_, documents.get(), &intent));
  }
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sel::Service> selections, Start("ask_user_form"));
  const std::string project = ProjectIDForAgentEvent(project_id);
  std::vector<sel::FormField> fields = FieldsFromMCP(in.fields);
  // Must stay ahead of building the request: the prompts written here are what AskOnce compares,
  // stores and shows.
  PLUVO_TRY(ApplyDocumentResourcePrompts(ctx, documents.get(), project, in.kind, &intent));
  std::string kind = TrimmedText(in.kind);
  // Naming the default gives a form sent without a kind and one sent as "form" the same kind for
  // storage and reuse.
  if (kind.empty()) kind = "form";
  const sel::CreateRequest request{.session_id = binding_.session_id,
                                   .run_id = binding_.run_id,
                                   .kind = std::move(kind),
                                   .title = TrimmedText(in.title),
                                   .prompt = TrimmedText(in.prompt),
                                   .fields = std::move(fields),
                                   .intent = std::move(intent),
                                   .timeout_seconds = in.timeout_seconds};
  return AskOnce(ctx, *selections, project, request, *binding_.time, [&](const sel::Record& card) {
    LogInvocation("ask_user_form", card.id, "fields", static_cast<int64_t>(card.fields.size()));
    std::optional<json::Raw> card_intent = IntentJSON(card);
    Result<std::string> card_fields = json::MarshalChecked(card.fields);
    // If either the intent or the fields cannot be serialised, the form is not published, but the
    // wait goes on.
    if (!card_intent || !card_fields.ok()) return;
    // The submit label travels only in this event. It is not in the request, so changing it alone
    // neither affects the reuse lookup nor relabels a reused card.
    contracts::AgentFormPayload form{.kind = card.kind,
                                     .session_id = card.session_id,
                                     .run_id = card.run_id,
                                     .expires_at = card.expires_at,
                                     .selection_id = card.id,
                                     .project_id = project,
                                     .title = card.title,
                                     .prompt = card.prompt,
                                     .submit_label = TrimmedText(in.submit_label),
                                     .fields = json::Raw(std::move(*card_fields)),
                                     .intent = *card_intent};
    contracts::AgentCardPayload payload{
        .kind = "form", .expires_at = card.expires_at, .form = std::move(form)};
    if (auto event = CardEvent(card, project, binding_.session_id, binding_.run_id, payload)) {
      Publish(*event, project);
    }
  });
}

// Resumes waiting on a card raised earlier and never creates or publishes one.
Result<AskUserSelectionOutput> SelectionTools::AwaitUserSelection(
    const Context& ctx, std::string_view project_id, AwaitUserSelectionInput in) const {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sel::Service> selections, Start("await_user_selection"));
  const std::string id = TrimmedText(in.selection_id);
  if (id.empty()) return Error("selectionId is required", ErrorKind::kInvalidInput);
  const std::string project = ProjectIDForAgentEvent(project_id);
  // Two outcomes are kept apart: a failing lookup returns its own error, while an empty result
  // becomes not found below.
  PLUVO_ASSIGN_OR_RETURN(std::optional<sel::Record> found, selections->Get(ctx, project, id));
  if (!found) return Error("selection not found", ErrorKind::kNotFound);
  // An account reaches only the cards of its own run.
  if (!domain::AccountID(ctx).empty() &&
      (found->session_id != binding_.session_id || found->run_id != binding_.run_id)) {
    // The same words and kind as for a missing card, so the reply does not reveal that another
    // run's card exists.
    return Error("selection not found", ErrorKind::kNotFound);
  }
  LogInvocation("await_user_selection", found->id, "status", found->status);
  // A card decided between the two calls is answered from its record, so the decision is not lost
  // and no wait starts.
  if (found->status != "pending") return OutputOf(*found);
  return Wait(ctx, *selections, project, found->id, in.timeout_seconds, *binding_.time);
}

}  // namespace pluvo::mcpservers::selection
