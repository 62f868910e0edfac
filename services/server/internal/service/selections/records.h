// The selection card as the web client receives it, and the body of a decision on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/domain/generationrecords/notification_bodies.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::service::selections {

// The id is what a decision names: DecideLocked compares it exactly with the trimmed optionId, so
// a stored id must carry no outer white space to be selectable.
struct Option {
  std::string id;
  std::string label;
  std::string description;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &Option::id), json::Field("label", &Option::label),
                      json::Field("description", &Option::description, json::kOmitEmpty));
};

// The value and label are written even when empty; only the description may be left out, so a
// client can rely on the first two keys.
struct FormFieldOption {
  std::string value;
  std::string label;
  std::string description;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("value", &FormFieldOption::value), json::Field("label", &FormFieldOption::label),
      json::Field("description", &FormFieldOption::description, json::kOmitEmpty));
};

// One field of a form card; `default` null stands for no default.
struct FormField {
  // These keys are a storage format as well as a wire format: Create writes the fields to
  // fields_json in this form and ContentOfRow reads them back. Renaming a key therefore also
  // affects cards that are already stored.
  std::string id;
  std::string label;
  std::string type;
  std::string kind;
  std::string description;
  std::vector<FormFieldOption> options;
  // Free-form JSON, because the type of a default depends on the field it belongs to.
  json::Value default_value;
  // Optional rather than plain numbers, so that a bound of 0 stays distinct from no bound at all.
  std::optional<double> min;
  std::optional<double> max;
  std::string unit;
  // A field that is not required goes out without this key, so a reader must take its absence as
  // false.
  bool required = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &FormField::id), json::Field("label", &FormField::label),
      json::Field("type", &FormField::type),
      json::Field("kind", &FormField::kind, json::kOmitEmpty),
      json::Field("description", &FormField::description, json::kOmitEmpty),
      json::Field("options", &FormField::options, json::kOmitEmpty),
      json::Field("default", &FormField::default_value, json::kOmitEmpty | json::kSortKeys),
      json::Field("min", &FormField::min, json::kOmitEmpty),
      json::Field("max", &FormField::max, json::kOmitEmpty),
      json::Field("unit", &FormField::unit, json::kOmitEmpty),
      json::Field("required", &FormField::required, json::kOmitEmpty));
};

// The intent's references, source packages and document context are the generation
// request's own.
using domain::generationrecords::ContentSourceRef;
using domain::generationrecords::GenerationDocumentContext;
using domain::generationrecords::GenerationReferenceItem;

// Where the intent's result is announced. Unlike the notification itself, the kind is
// required and every section key may be left out.
using GenerationNotificationSectionTarget =
    domain::generationrecords::BasicGenerationNotificationSectionTarget<json::kOmitEmpty>;
using GenerationNotificationTarget = domain::generationrecords::BasicGenerationNotificationTarget<
    0, GenerationNotificationSectionTarget>;

// An item always writes its id, kind and prompt. Everything else is optional on the wire, so an
// item with just those three set is a small object of three keys.
struct GenerationPlanIntentItem {
  std::vector<GenerationReferenceItem> reference_items;
  std::vector<ContentSourceRef> source_refs;
  bool skip_default_selection = false;
  std::string id;
  std::string kind;
  std::string prompt;
  std::string asset_title;
  std::string capability_id;
  std::string session_id;
  std::string scope_id;
  std::string document_id;
  std::string section_id;
  std::optional<GenerationDocumentContext> document_context;
  std::string resource_type;
  std::vector<std::string> reference_asset_ids;
  std::optional<GenerationNotificationTarget> notification_target;
  using I = GenerationPlanIntentItem;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("referenceItems", &I::reference_items, json::kOmitEmpty),
      json::Field("sourceRefs", &I::source_refs, json::kOmitEmpty),
      json::Field("skipDefaultSelection", &I::skip_default_selection, json::kOmitEmpty),
      json::Field("id", &I::id), json::Field("kind", &I::kind), json::Field("prompt", &I::prompt),
      json::Field("assetTitle", &I::asset_title, json::kOmitEmpty),
      json::Field("capabilityId", &I::capability_id, json::kOmitEmpty),
      json::Field("sessionId", &I::session_id, json::kOmitEmpty),
      json::Field("scopeId", &I::scope_id, json::kOmitEmpty),
      json::Field("documentId", &I::document_id, json::kOmitEmpty),
      json::Field("sectionId", &I::section_id, json::kOmitEmpty),
      json::Field("documentContext", &I::document_context, json::kOmitEmpty),
      json::Field("resourceType", &I::resource_type, json::kOmitEmpty),
      json::Field("referenceAssetIds", &I::reference_asset_ids, json::kOmitEmpty),
      json::Field("notificationTarget", &I::notification_target, json::kOmitEmpty));
};

// What a generation plan card asks the user to confirm.
struct GenerationPlanIntent {
  // Written without kOmitEmpty, so a version that was never set goes out as 0 instead of
  // vanishing.
  int64_t version = 0;
  std::string operation;
  std::string conversation_title;
  // Also written when the list is empty, so a reader always finds the key.
  std::vector<GenerationPlanIntentItem> items;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("version", &GenerationPlanIntent::version),
      json::Field("operation", &GenerationPlanIntent::operation),
      json::Field("conversationTitle", &GenerationPlanIntent::conversation_title, json::kOmitEmpty),
      json::Field("items", &GenerationPlanIntent::items));
};

using domain::generationrecords::GenerationReferenceBinding;

// The reference choices confirmed with a generation plan.
struct GenerationReferenceSnapshot {
  // Always written, while the three lists are left out when empty: a snapshot without references
  // is just an object with itemId.
  std::string item_id;
  std::vector<std::string> reference_asset_ids;
  std::vector<GenerationReferenceBinding> reference_bindings;
  std::vector<std::string> reference_urls;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("itemId", &GenerationReferenceSnapshot::item_id),
      json::Field("referenceAssetIds", &GenerationReferenceSnapshot::reference_asset_ids,
                  json::kOmitEmpty),
      json::Field("referenceBindings", &GenerationReferenceSnapshot::reference_bindings,
                  json::kOmitEmpty),
      json::Field("referenceUrls", &GenerationReferenceSnapshot::reference_urls, json::kOmitEmpty));
};

// The answer on a card; the confirmed references stay on the server.
struct Decision {
  // DecideLocked fills one kind of answer: an option (status selected), custom text (custom), form
  // values (submitted) or the cancelled flag. The members for the other kinds keep their defaults.
  std::string option_id;
  std::string custom_text;
  bool cancelled = false;
  // Null means that no form values were given; DecideLocked treats an empty object in the same
  // way.
  json::Value values;
  // Read by generation confirmation; never shown.
  std::vector<GenerationReferenceSnapshot> generation_references;
  // The references are kept from the client by their absence from this tuple. Adding a field for
  // them here would send them out with the card.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("optionId", &Decision::option_id, json::kOmitEmpty),
                      json::Field("customText", &Decision::custom_text, json::kOmitEmpty),
                      json::Field("cancelled", &Decision::cancelled, json::kOmitEmpty),
                      json::Field("values", &Decision::values, json::kOmitEmpty));
};

// Serves twice: as the body a client sends and as the text kept in decision_json. That is why it
// has a key for the references, which Decision lacks; RecordFromModel reads the stored text into
// this type and then moves the parts into a Decision.
struct DecisionRequest {
  std::string option_id;
  std::string custom_text;
  bool cancelled = false;
  json::Value values;
  std::vector<GenerationReferenceSnapshot> generation_references;
  // The service also writes the stored form by hand, as an object holding only cancelled, when a
  // run is cancelled. That key must stay in step with those literals.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("optionId", &DecisionRequest::option_id, json::kOmitEmpty),
                      json::Field("customText", &DecisionRequest::custom_text, json::kOmitEmpty),
                      json::Field("cancelled", &DecisionRequest::cancelled, json::kOmitEmpty),
                      json::Field("values", &DecisionRequest::values, json::kOmitEmpty),
                      json::Field("generationReferences", &DecisionRequest::generation_references,
                                  json::kOmitEmpty));
};

// One card. Fields and intent are shown as stored.
struct Record {
  std::string id;
  std::string project_id;
  std::string session_id;
  std::string run_id;
  std::string kind;
  std::string title;
  std::string prompt;
  std::vector<Option> options;
  // Raw JSON instead of FormField, so that keys FormField does not know survive on the way to the
  // client. Rules that need typed fields use ContentOfRow.
  std::vector<json::Value> fields;
  // Has no value when the row holds no intent or a JSON null.
  std::optional<json::Value> intent;
  bool allow_custom = false;
  // Starts as pending and then becomes selected, custom, submitted, cancelled or expired. A card
  // that has left pending is returned by Decide as it stands.
  std::string status;
  // Missing while the card is pending and after expiry. A cancelled status does not guarantee a
  // decision either, since FinishPending ends a card without one.
  std::optional<Decision> decision;
  std::string created_at;
  // Empty text when the row has no such time, which also drops the key from the JSON.
  std::string decided_at;
  std::string expires_at;
  // The once-only uses of what the card authorised; never shown.
  std::string generation_claim_fingerprint;
  std::string generation_claimed_at;
  // Compact JSON from NormalizeGenerationOutcome, or empty as long as no outcome is stored.
  std::string generation_outcome;
  std::string generation_completed_at;
  // Set when the card is created, unlike the generation fingerprint, which is empty at creation
  // and comes with the claim.
  std::string action_fingerprint;
  std::string action_claimed_at;
  std::string action_outcome;
  std::string action_completed_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Record::id),
      json::Field("projectId", &Record::project_id, json::kOmitEmpty),
      json::Field("sessionId", &Record::session_id, json::kOmitEmpty),
      json::Field("runId", &Record::run_id, json::kOmitEmpty),
      json::Field("kind", &Record::kind, json::kOmitEmpty), json::Field("title", &Record::title),
      json::Field("prompt", &Record::prompt, json::kOmitEmpty),
      json::Field("options", &Record::options),
      json::Field("fields", &Record::fields, json::kOmitEmpty),
      json::Field("intent", &Record::intent, json::kOmitEmpty),
      json::Field("allowCustom", &Record::allow_custom), json::Field("status", &Record::status),
      json::Field("decision", &Record::decision, json::kOmitEmpty),
      json::Field("createdAt", &Record::created_at),
      json::Field("decidedAt", &Record::decided_at, json::kOmitEmpty),
      json::Field("expiresAt", &Record::expires_at, json::kOmitEmpty));
};

}  // namespace pluvo::service::selections
