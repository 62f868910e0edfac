// The confirmation contract of the generation server: which calls need a submitted
// generation_plan card, how a call is checked against it, and the once-only claim.
#include <utility>

#include "packages/base/clip.h"
#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/mcpservers/generationtools/generation_server.h"

namespace pluvo::mcpservers::generationtools {
namespace {

namespace dg = domain::generationrecords;
namespace sel = service::selections;
using strings::TrimSpaceCopy;

// Compared with the card's kind exactly, without trimming or case folding.
constexpr std::string_view kPlanKind = "generation_plan";

// The document hashed for a single request. It puts the operation, conversation title and item id
// next to the request, so equal requests from differently titled plans get different fingerprints.
// An empty title is left out of the JSON. The request is held as raw JSON, which embeds the text
// that was compared instead of encoding the input a second time.
struct MessageFingerprint {
  std::string operation;
  std::string conversation_title;
  std::string item_id;
  json::Raw request;
  using F = MessageFingerprint;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operation", &F::operation),
                      json::Field("conversationTitle", &F::conversation_title, json::kOmitEmpty),
                      json::Field("itemId", &F::item_id), json::Field("request", &F::request));
};

// The batch counterpart. Title and item ids need no members of their own here, because
// GenerationBatchInput already carries them.
struct BatchFingerprint {
  std::string operation;
  json::Raw batch;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operation", &BatchFingerprint::operation),
                      json::Field("batch", &BatchFingerprint::batch));
};

// Forwards to a shared SelectionStore and implements both store interfaces on one object.
// GenerationServer holds it through the reading interface and finds the claiming one by
// dynamic_cast, so dropping the second base would still compile there but make each claim fail at
// run time.
class SelectionServiceStore : public GenerationSelectionStore,
                              public GenerationSelectionAuthorizationStore {
 public:
  explicit SelectionServiceStore(std::shared_ptr<const sel::SelectionStore> store)
      : store_(std::move(store)) {}
  Result<std::optional<sel::Record>> Get(const Context& ctx, std::string_view project_id,
                                         std::string_view selection_id) const override {
    return store_->Get(ctx, project_id, selection_id);
  }
  Result<sel::UseClaimResult> ClaimGenerationUse(const Context& ctx, std::string_view project_id,
                                                 std::string_view session_id,
                                                 std::string_view run_id,
                                                 std::string_view selection_id,
                                                 std::string_view fingerprint) const override {
    return store_->ClaimGenerationUse(ctx, project_id, session_id, run_id, selection_id,
                                      fingerprint);
  }
  Error CompleteGenerationUse(const Context& ctx, std::string_view project_id,
                              std::string_view selection_id, std::string_view fingerprint,
                              std::string_view outcome) const override {
    return store_->CompleteGenerationUse(ctx, project_id, selection_id, fingerprint, outcome);
  }

 private:
  std::shared_ptr<const sel::SelectionStore> store_;
};

// The card's intent; nothing when it has none.
Result<std::optional<sel::GenerationPlanIntent>> IntentOf(const sel::Record& card) {
  // Absent and JSON null both count as no intent and are not an error here. An intent that cannot
  // be decoded is one; RequireIntent turns both outcomes into a stale confirmation.
  if (!card.intent || card.intent->is_null()) return std::nullopt;
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(*card.intent));
  sel::GenerationPlanIntent intent;
  // Unknown fields are tolerated, so an intent written with additional fields still decodes. The
  // version check in the two preparations decides whether it is accepted.
  PLUVO_TRY(json::Unmarshal(text, &intent, {.allow_unknown_fields = true}));
  return intent;
}

// The status rule both preparations apply first.
Error RequireSubmitted(const sel::Record& card, std::string_view id) {
  // All three conditions are needed: a card can carry the submitted status and still hold a
  // cancelled decision, which is no consent.
  if (card.status == "submitted" && card.decision && !card.decision->cancelled) return Error();
  std::string status = TrimSpaceCopy(card.status);
  // Only affects the message: a card with a blank status is reported as pending.
  if (status.empty()) status = "pending";
  return ConfirmationError(
      kConfirmationRequired,
      Sprintf("generation confirmation %q is %s; wait for an explicit user submission before "
              "generating",
              id, status));
}

// Both failures give the same code and message, since the remedy is to confirm again either way.
// Only the decoding failure has an underlying error to attach.
Result<sel::GenerationPlanIntent> RequireIntent(const sel::Record& card, std::string_view id) {
  Result<std::optional<sel::GenerationPlanIntent>> intent = IntentOf(card);
  const std::string message =
      Sprintf("generation confirmation %q has no immutable intent; confirm again", id);
  if (!intent.ok()) return ConfirmationError(kConfirmationStale, message, intent.error());
  if (!*intent) return ConfirmationError(kConfirmationStale, message);
  // The outer dereference opens the Result, the inner one the optional; both were checked just
  // above.
  return std::move(**intent);
}

// Keeps the underlying reason as the cause but reports the card as stale, so callers see one code
// for a plan that can no longer be used.
Result<SubmittedGenerationPlan> RequirePlan(const sel::Record& card, std::string_view id) {
  Result<SubmittedGenerationPlan> plan = SubmittedGenerationPlanFromRecord(card);
  if (!plan.ok()) {
    return ConfirmationError(kConfirmationStale,
                             Sprintf("generation confirmation %q is no longer valid", id),
                             plan.error());
  }
  return plan;
}

// Shared by both preparations for an item whose kind differs from the kind of the submitted plan.
// The contradiction lies within the card, not in the agent's call, hence stale rather than
// mismatch.
Error InconsistentSettings(std::string_view id) {
  return ConfirmationError(
      kConfirmationStale,
      Sprintf("generation confirmation %q has inconsistent media settings", id));
}

// The confirmed request as canonical JSON, once the agent's request is the same text; that
// text is what the fingerprint covers. subject names the request in the messages.
template <typename Input>
Result<std::string> MatchConfirmed(const Input& agent, const Input& confirmed, std::string_view id,
                                   std::string_view subject, std::string_view mismatch) {
  // The error code tells whose side failed: an agent request that cannot be encoded is a mismatch,
  // a confirmed one that cannot be encoded is a stale card. Both inputs must already be canonical,
  // as no trimming happens here and a single padded value would make the texts differ.
  Result<std::string> agent_json = CanonicalJSON(agent);
  if (!agent_json.ok()) {
    return ConfirmationError(kConfirmationMismatch,
                             Sprintf("%s cannot be normalized for confirmation", subject),
                             agent_json.error());
  }
  Result<std::string> confirmed_json = CanonicalJSON(confirmed);
  if (!confirmed_json.ok()) {
    return ConfirmationError(kConfirmationStale,
                             Sprintf("generation confirmation %q cannot be normalized", id),
                             confirmed_json.error());
  }
  if (*agent_json != *confirmed_json) {
    return ConfirmationError(kConfirmationMismatch, std::string(mismatch));
  }
  // Both texts are equal at this point, so a fingerprint over the confirmed one covers the agent's
  // request as well.
  return confirmed_json;
}

// An agent's batch confirms as a whole: no media item may carry a confirmation of its own.
Error RefuseItemConfirmations(const GenerationBatchInput& x) {
  // One media item is enough to apply the rule to the whole batch: in a batch of an image and an
  // audio item, an id on the audio item is refused too. A batch of audio items alone passes even
  // with ids.
  bool media = false;
  for (const GenerationBatchItemInput& item : x.items) {
    // Resolves the kind in the same order as CanonicalBatchInput, so a blank item in a "video"
    // batch counts as video and a batch without any kind counts as image.
    media |= RequiresGenerationConfirmation(FirstNonEmpty({item.request.kind, x.kind, "image"}));
  }
  for (size_t i = 0; media && i < x.items.size(); ++i) {
    if (TrimSpaceCopy(x.items[i].request.confirmation_selection_id).empty()) continue;
    std::string name = TrimSpaceCopy(x.items[i].id);
    if (name.empty()) name = "unnamed";
    return ConfirmationError(
        kConfirmationMismatch,
        Sprintf("generation batch item %d (%s) must not contain a child confirmationSelectionId; "
                "use only the batch-level confirmation",
                i, ClipForMessage(name)));
  }
  return Error();
}

}  // namespace

// A null store stays null instead of becoming an adapter around null. A null check on the result,
// like the one on f_.selections below, would otherwise succeed and the first read would
// dereference nothing.
std::shared_ptr<const GenerationSelectionStore> SelectionStoreOf(
    std::shared_ptr<const sel::SelectionStore> store) {
  if (!store) return nullptr;
  return std::make_shared<SelectionServiceStore>(std::move(store));
}

// Ignores padding and letter case, so " VIDEO " needs a confirmation as well. A blank kind returns
// false, which is why callers put in the "image" default before asking.
bool RequiresGenerationConfirmation(std::string_view kind) {
  const std::string k = strings::ToLowerASCII(strings::TrimSpace(kind));
  return k == "image" || k == "video";
}

// Three outcomes: false when no confirmation is needed, true when one is needed and the server has
// what it takes to check it, and an error otherwise. True says nothing yet about the card itself,
// which has not been read.
Result<bool> GenerationServer::RequireGenerationConfirmationContext(
    std::string_view kind, std::string_view confirmation_id) const {
  // Tested before the caller mode, so other kinds work even on a server whose mode is not
  // configured.
  if (!RequiresGenerationConfirmation(kind)) return false;
  if (f_.caller_mode == kCallerModeTrustedManual) return false;
  // A mode that is neither trusted manual nor agent is refused rather than treated as one of them.
  if (f_.caller_mode != kCallerModeAgent) {
    return ConfirmationError(kConfirmationContextMissing,
                             "generation caller mode is not configured");
  }
  // Collects all the gaps before failing, so one message can name several, such as "missing
  // projectId, runId".
  std::vector<std::string> missing;
  if (TrimSpaceCopy(f_.project_id).empty()) missing.push_back("projectId");
  if (TrimSpaceCopy(f_.session_id).empty()) missing.push_back("sessionId");
  if (TrimSpaceCopy(f_.run_id).empty()) missing.push_back("runId");
  if (!f_.selections) missing.push_back("selectionStore");
  if (!missing.empty()) {
    return ConfirmationError(
        kConfirmationContextMissing,
        "agent image/video generation is missing " + strings::JoinStrings(missing, ", "));
  }
  // Comes after the context checks: on an incomplete server, a caller that supplied an id would
  // still be turned away, so the configuration problem is reported first.
  if (TrimSpaceCopy(confirmation_id).empty()) {
    return ConfirmationError(kConfirmationRequired,
                             "generation requires an explicit submitted confirmationSelectionId");
  }
  return true;
}

// Asks for each item with the batch-level id and stops at the first that needs a confirmation.
// Later items could not change the answer, because mode, context and id are the same for all. An
// empty batch needs none.
Result<bool> GenerationServer::RequireGenerationBatchConfirmation(
    const GenerationBatchInput& batch) const {
  for (const GenerationBatchItemInput& item : batch.items) {
    const std::string kind = FirstNonEmpty({item.request.kind, batch.kind, "image"});
    PLUVO_ASSIGN_OR_RETURN(
        bool needed, RequireGenerationConfirmationContext(kind, batch.confirmation_selection_id));
    if (needed) return true;
  }
  return false;
}

// Call only after RequireGenerationConfirmationContext has returned true, since f_.selections is
// dereferenced without a check. It establishes that the card exists, is a plan and belongs to this
// project, run and session. Whether it was submitted is left to RequireSubmitted.
Result<sel::Record> GenerationServer::LoadAgentGenerationConfirmation(
    const Context& ctx, std::string_view selection_id) const {
  const std::string id = TrimSpaceCopy(selection_id);
  Result<std::optional<sel::Record>> found = f_.selections->Get(ctx, f_.project_id, id);
  // A failed read does not show whether the card exists, so it gets the unknown outcome. A read
  // that succeeds and finds nothing is stale and asks for a new confirmation.
  if (!found.ok()) {
    return ConfirmationError(
        kConfirmationOutcomeUnknown,
        Sprintf("reading generation confirmation %q failed", ClipForMessage(id)), found.error());
  }
  if (!*found) {
    return ConfirmationError(
        kConfirmationStale,
        Sprintf("generation confirmation %q was not found; confirm again", ClipForMessage(id)));
  }
  sel::Record card = std::move(**found);
  if (card.kind != kPlanKind)
    return ConfirmationError(kConfirmationMismatch,
                             Sprintf("selection %q is not a %s", id, kPlanKind));
  // Both sides are trimmed, so padding in a stored id or in the server's settings does not count
  // as a different owner.
  auto differs = [](std::string_view a, std::string_view b) {
    return strings::TrimSpace(a) != strings::TrimSpace(b);
  };
  // Ownership is checked against the server's own f_ values, not against anything in the request,
  // so a call cannot choose the project, run or session it is matched with.
  if (differs(card.project_id, f_.project_id)) {
    return ConfirmationError(
        kConfirmationMismatch,
        Sprintf("generation confirmation %q belongs to a different project", id));
  }
  if (differs(card.run_id, f_.run_id)) {
    return ConfirmationError(
        kConfirmationMismatch,
        Sprintf("generation confirmation %q belongs to a different agent run", id));
  }
  if (differs(card.session_id, f_.session_id)) {
    return ConfirmationError(
        kConfirmationMismatch,
        Sprintf("generation confirmation %q belongs to a different agent session", id));
  }
  return card;
}

// Loads the card, builds the request it authorizes and compares the agent's request with it as
// canonical JSON. Nothing is claimed here: the result carries the fingerprint that
// ClaimAgentGenerationUse takes. No value, as opposed to an error, means the call needs no
// confirmation.
Result<std::optional<PreparedGenerationMessage>> GenerationServer::PrepareAgentGenerationMessage(
    const Context& ctx, std::string_view project_id, const GenerationMessageInput& x) const {
  PLUVO_ASSIGN_OR_RETURN(bool needed,
                         RequireGenerationConfirmationContext(FirstNonEmpty({x.kind, "image"}),
                                                              x.confirmation_selection_id));
  if (!needed) return std::nullopt;
  const std::string id = TrimSpaceCopy(x.confirmation_selection_id);
  PLUVO_ASSIGN_OR_RETURN(sel::Record card, LoadAgentGenerationConfirmation(ctx, id));
  PLUVO_TRY(RequireSubmitted(card, id));
  PLUVO_ASSIGN_OR_RETURN(sel::GenerationPlanIntent intent, RequireIntent(card, id));
  // The item count is part of the test because items.front() below requires at least one item, and
  // a single request can stand for no more than one.
  if (intent.version != 1 || intent.operation != "create_single" || intent.items.size() != 1) {
    return ConfirmationError(
        kConfirmationMismatch,
        Sprintf("generation confirmation %q does not authorize a single create request", id));
  }
  PLUVO_ASSIGN_OR_RETURN(SubmittedGenerationPlan plan, RequirePlan(card, id));
  const sel::GenerationPlanIntentItem& item = intent.items.front();
  if (item.kind != plan.kind) return InconsistentSettings(id);

  // Used twice: it goes into the expected request and is merged into the agent's.
  const ReferenceSnapshot snapshot = GenerationReferenceSnapshotForItem(card.decision, item.id);
  GenerationMessageInput agent = CanonicalMessageInput(project_id, x);
  GenerationMessageInput confirmed =
      CanonicalMessageInput(project_id, ExpectedGenerationMessageInput(item, snapshot, plan));
  // For such an item the confirmed prompt and resource type replace whatever the agent sent, so a
  // difference in these two cannot cause a mismatch. They are copied from the canonical form,
  // because the agent's side is not trimmed again.
  if (UsesConfirmedDocumentResourcePrompt(item)) {
    agent.prompt = confirmed.prompt;
    agent.resource_type = confirmed.resource_type;
  }
  // Supplies confirmed references the agent left out. It never removes one, so an asset id that
  // the confirmed request lacks stays in and fails the comparison below.
  MergeReferenceSnapshot(&agent, snapshot);
  PLUVO_ASSIGN_OR_RETURN(
      std::string confirmed_json,
      MatchConfirmed(agent, confirmed, id, "generation request",
                     "generation request does not exactly match the confirmed prompt, target, "
                     "references, and settings"));
  // Operation, title and item id come from the card's intent, so the fingerprint identifies the
  // confirmed plan and not just the request text.
  Result<std::string> document = json::MarshalChecked(
      MessageFingerprint{.operation = intent.operation,
                         .conversation_title = TrimSpaceCopy(intent.conversation_title),
                         .item_id = TrimSpaceCopy(item.id),
                         .request = json::Raw(confirmed_json)});
  if (!document.ok()) {
    return ConfirmationError(kConfirmationOutcomeUnknown,
                             "generation confirmation fingerprint could not be created",
                             document.error());
  }
  // The request to run is built from the confirmed input. The agent's version served only for the
  // comparison.
  return PreparedGenerationMessage{
      .selection_id = id,
      .fingerprint = crypto::Sha256Hex(*document),
      .request = GenerationMessageRequestFromMCP(project_id, confirmed)};
}

// Follows the path of the single preparation, but checks the batch-level fields and each item's
// id, session and scope one by one first. Those checks give specific messages; the JSON comparison
// at the end covers what remains.
Result<std::optional<PreparedGenerationBatch>> GenerationServer::PrepareAgentGenerationBatch(
    const Context& ctx, const GenerationBatchInput& x, std::string_view project_id) const {
  // Runs before the card is looked up, and only for agents. In other modes, ids on single items
  // are not examined here.
  if (f_.caller_mode == kCallerModeAgent) PLUVO_TRY(RefuseItemConfirmations(x));
  PLUVO_ASSIGN_OR_RETURN(bool needed, RequireGenerationBatchConfirmation(x));
  if (!needed) return std::nullopt;
  const std::string id = TrimSpaceCopy(x.confirmation_selection_id);
  PLUVO_ASSIGN_OR_RETURN(sel::Record card, LoadAgentGenerationConfirmation(ctx, id));
  PLUVO_TRY(RequireSubmitted(card, id));
  PLUVO_ASSIGN_OR_RETURN(sel::GenerationPlanIntent intent, RequireIntent(card, id));
  if (intent.version != 1 || intent.operation != "create_batch") {
    return ConfirmationError(
        kConfirmationMismatch,
        Sprintf("generation confirmation %q does not authorize a batch create request", id));
  }
  // Must precede the loops, which index x.items by the positions of intent.items. The batch holds
  // at least one item by now, since an empty one needs no confirmation and has already returned.
  if (x.items.size() != intent.items.size()) {
    return ConfirmationError(
        kConfirmationMismatch,
        Sprintf("generation batch item count %d does not match the %d confirmed items",
                x.items.size(), intent.items.size()));
  }
  PLUVO_ASSIGN_OR_RETURN(SubmittedGenerationPlan plan, RequirePlan(card, id));
  // Blank is allowed and leaves the kind to the items. A given kind must equal the plan's exactly,
  // letter case included: "Video" does not match "video".
  const std::string batch_kind = TrimSpaceCopy(x.kind);
  if (!batch_kind.empty() && batch_kind != plan.kind) {
    return ConfirmationError(kConfirmationMismatch,
                             Sprintf("generation batch kind %q does not match confirmed kind %q",
                                     ClipForMessage(batch_kind), plan.kind));
  }
  // Unlike the kind, the title is not optional: when the plan has one, a call that leaves it blank
  // is refused.
  const std::string title = TrimSpaceCopy(intent.conversation_title);
  if (TrimSpaceCopy(x.conversation_title) != title) {
    return ConfirmationError(kConfirmationMismatch,
                             "generation batch conversation title does not match the confirmed "
                             "intent");
  }
  const std::string batch_session = TrimSpaceCopy(x.session_id);
  const std::string batch_scope = TrimSpaceCopy(x.scope_id);
  if (!batch_session.empty() && batch_kind.empty()) {
    return ConfirmationError(
        kConfirmationMismatch,
        "generation batch kind is required when a batch sessionId is provided");
  }
  // Kind, session and scope repeat what the agent sent, so that leaving them blank or giving them
  // is not itself a difference. The kind was checked above, and the loop checks session and scope
  // against each confirmed item.
  GenerationBatchInput expected{.kind = batch_kind,
                                .session_id = batch_session,
                                .conversation_title = title,
                                .project_id = TrimSpaceCopy(project_id),
                                .scope_id = batch_scope};
  std::vector<ReferenceSnapshot> snapshots;
  for (size_t j = 0; j < intent.items.size(); ++j) {
    const sel::GenerationPlanIntentItem& item = intent.items[j];
    const std::string item_id = TrimSpaceCopy(item.id);
    // Items are matched by position, so the confirmed items in another order are refused even when
    // each id is present.
    if (TrimSpaceCopy(x.items[j].id) != item_id) {
      return ConfirmationError(
          kConfirmationMismatch,
          Sprintf("generation batch item %d id %q does not match confirmed id %q", j,
                  ClipForMessage(TrimSpaceCopy(x.items[j].id)), item_id));
    }
    if (item.kind != plan.kind) return InconsistentSettings(id);
    // The item's confirmed session must equal the batch's, and a blank one does not. Otherwise
    // CanonicalBatchInput would fill the blank from the batch, and the expected request would
    // carry a session the plan never named. The scope check below works the same way.
    if (!batch_session.empty() && TrimSpaceCopy(item.session_id) != batch_session) {
      return ConfirmationError(
          kConfirmationMismatch,
          Sprintf("generation batch sessionId does not match confirmed item %q", item.id));
    }
    if (!batch_scope.empty() && TrimSpaceCopy(item.scope_id) != batch_scope) {
      return ConfirmationError(
          kConfirmationMismatch,
          Sprintf("generation batch scopeId does not match confirmed item %q", item.id));
    }
    // Stored by position for the merge in the second loop.
    snapshots.push_back(GenerationReferenceSnapshotForItem(card.decision, item.id));
    expected.items.push_back(
        {.id = item_id, .request = ExpectedGenerationMessageInput(item, snapshots.back(), plan)});
  }
  // Both sides become canonical before the second loop, because it copies trimmed values across
  // and merges references into requests that have already inherited the batch fields.
  GenerationBatchInput agent = CanonicalBatchInput(x, project_id);
  GenerationBatchInput confirmed = CanonicalBatchInput(std::move(expected), project_id);
  for (size_t j = 0; j < intent.items.size(); ++j) {
    GenerationMessageInput& request = agent.items[j].request;
    if (UsesConfirmedDocumentResourcePrompt(intent.items[j])) {
      request.prompt = confirmed.items[j].request.prompt;
      request.resource_type = confirmed.items[j].request.resource_type;
    }
    MergeReferenceSnapshot(&request, snapshots[j]);
  }
  // The item order is part of the encoded batch, so this compares the requests position by
  // position as well as by content.
  PLUVO_ASSIGN_OR_RETURN(
      std::string confirmed_json,
      MatchConfirmed(agent, confirmed, id, "generation batch",
                     "generation batch does not exactly match the confirmed ordered prompts, "
                     "targets, references, and settings"));
  Result<std::string> document = json::MarshalChecked(
      BatchFingerprint{.operation = intent.operation, .batch = json::Raw(confirmed_json)});
  if (!document.ok()) {
    return ConfirmationError(kConfirmationOutcomeUnknown,
                             "generation batch confirmation fingerprint could not be created",
                             document.error());
  }
  return PreparedGenerationBatch{.selection_id = id,
                                 .fingerprint = crypto::Sha256Hex(*document),
                                 .request = GenerationBatchRequestFromMCP(confirmed, project_id)};
}

// Hands the fingerprint to the store together with the server's project, session and run. Success
// means the store answered, not that this call may go ahead: status and outcome are passed on
// unjudged for the caller to read.
Result<GenerationServer::Claim> GenerationServer::ClaimAgentGenerationUse(
    const Context& ctx, std::string_view selection_id, std::string_view fingerprint) const {
  // f_.selections is typed as the reading interface, and a store may implement only that. Such a
  // store passes the earlier checks and is turned away here.
  const auto* store =
      dynamic_cast<const GenerationSelectionAuthorizationStore*>(f_.selections.get());
  if (store == nullptr) {
    return ConfirmationError(kConfirmationContextMissing,
                             "generation confirmation store does not support atomic "
                             "authorization claims");
  }
  Result<sel::UseClaimResult> claim = store->ClaimGenerationUse(
      ctx, f_.project_id, f_.session_id, f_.run_id, selection_id, fingerprint);
  if (!claim.ok()) {
    // This one error is a definite refusal, so a new confirmation is the way on. After other
    // failures the claim may or may not have been recorded, which is reported as unknown.
    if (Is(claim.error(), sel::ErrGenerationUseNotAuthorized)) {
      return ConfirmationError(kConfirmationStale,
                               "generation confirmation is no longer eligible; confirm again",
                               claim.error());
    }
    return ConfirmationError(kConfirmationOutcomeUnknown,
                             "generation confirmation could not be claimed safely", claim.error());
  }
  return Claim{.status = claim->status, .outcome = claim->outcome};
}

// Records the outcome under the fingerprint used for the claim. Failures here, including a store
// without the claiming interface, are reported as unknown rather than as something to confirm
// again, because the question is no longer whether the user agreed but what became of the request.
Error GenerationServer::CompleteAgentGenerationUse(const Context& ctx,
                                                   std::string_view selection_id,
                                                   std::string_view fingerprint,
                                                   std::string_view outcome) const {
  const auto* store =
      dynamic_cast<const GenerationSelectionAuthorizationStore*>(f_.selections.get());
  if (store == nullptr) {
    return ConfirmationError(kConfirmationOutcomeUnknown,
                             "generation confirmation outcome store is unavailable");
  }
  // An Error tests true when it holds a failure, so the body runs only if the outcome was not
  // stored.
  if (Error err =
          store->CompleteGenerationUse(ctx, f_.project_id, selection_id, fingerprint, outcome)) {
    return ConfirmationError(kConfirmationOutcomeUnknown,
                             "generation outcome could not be persisted; the request will not be "
                             "submitted again",
                             err);
  }
  return Error();
}

}  // namespace pluvo::mcpservers::generationtools
