/*
 * Converts generation requests between the confirmation card, the tool input and the domain
 * records. On the card side, the submitted decision is checked into a plan, and that plan is
 * merged with the card's item and its reference snapshot into the message input the confirmation
 * stands for. On the service side, tool input is trimmed and given a fallback project to become a
 * domain request, and the service's response is mapped back to tool output. The functions keep no
 * state, and the checking ones stop at the first problem found.
 */
#include "services/server/internal/mcpservers/generationtools/request_forms.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::mcpservers::generationtools {
namespace {

namespace dg = domain::generationrecords;
namespace sel = service::selections;
using nlohmann::ordered_json;
using strings::TrimSpaceCopy;

// A non-object, an absent key and a non-string value all give an empty string, so callers cannot
// tell them apart. The text is returned untrimmed.
std::string StringMember(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Present and not null.
const ordered_json* Present(const ordered_json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into the given object, so the result is usable only while that object lives and is not
  // modified.
  return &*it;
}

// All or nothing: ["a", 3] fails as a whole instead of keeping "a". An empty array is accepted.
Result<std::vector<std::string>> SubmittedReferenceAssetIDs(const ordered_json& value) {
  const Error invalid("expects an array of media asset ids");
  if (!value.is_array()) return invalid;
  std::vector<std::string> ids;
  for (const ordered_json& element : value) {
    if (!element.is_string()) return invalid;
    ids.push_back(element.get<std::string>());
  }
  return NormalizeConfirmationStrings(ids);
}

// Checks the supplements in order and reports the first bad one by its zero-based index. Name and
// prompt must be present as strings, though either may be blank; the id may be left out. One bad
// item discards the whole list.
Result<std::vector<GenerationPromptSupplementInput>> SubmittedPromptSupplements(
    const ordered_json& value) {
  if (!value.is_array()) return Error("expects an array of prompt supplement objects");
  std::vector<GenerationPromptSupplementInput> kept;
  int i = 0;
  for (const ordered_json& item : value) {
    if (!item.is_object()) return Errorf("expects item %d to be an object", i);
    auto name = item.find("referenceName");
    if (name == item.end() || !name->is_string())
      return Errorf("expects item %d referenceName to be a string", i);
    auto prompt = item.find("referencePrompt");
    if (prompt == item.end() || !prompt->is_string())
      return Errorf("expects item %d referencePrompt to be a string", i);
    // A null referenceId counts as absent, whereas a null name or prompt has already been refused
    // above as a non-string.
    const ordered_json* id = Present(item, "referenceId");
    if (id != nullptr && !id->is_string())
      return Errorf("expects item %d referenceId to be a string", i);
    GenerationPromptSupplementInput s{
        .reference_id = id != nullptr ? TrimSpaceCopy(id->get<std::string>()) : "",
        .reference_name = TrimSpaceCopy(name->get<std::string>()),
        .reference_prompt = TrimSpaceCopy(prompt->get<std::string>())};
    // Tested after trimming, so blanks do not count. An id of " r1 " with an empty prompt is kept
    // as "r1"; an id of "  " with a prompt of " " is refused.
    if (s.reference_id.empty() && s.reference_prompt.empty())
      return Errorf("requires item %d referenceId or referencePrompt", i);
    kept.push_back(std::move(s));
    ++i;
  }
  return kept;
}

// Reads the submitted value stored under the field's id and checks it against the field's own
// kind. The order of the checks decides which error is reported when several things are wrong, and
// a plan is returned only after all of them pass.
Result<SubmittedGenerationPlan> SubmittedGenerationSettingsPlan(const ordered_json& field,
                                                                const ordered_json& values) {
  const std::string id = StringMember(field, "id");
  SubmittedGenerationPlan plan;
  plan.kind = TrimSpaceCopy(StringMember(field, "kind"));
  if (plan.kind != "image" && plan.kind != "video")
    return Errorf("generation_settings field %q requires kind=image or kind=video", id);
  // When values is not an object, the lookup is skipped and the submission gets the same
  // missing-field error as an absent id.
  auto found = values.is_object() ? values.find(id) : values.end();
  if (!values.is_object() || found == values.end())
    return Errorf("submitted values are missing field %q", id);
  const ordered_json& v = *found;
  if (!v.is_object()) return Errorf("submitted field %q is not an object", id);
  auto kind = v.find("kind");
  // The submitted kind is compared after trimming, so " image " matches a field of kind "image",
  // while "video" or "Image" does not.
  if (kind == v.end() || !kind->is_string() || TrimSpaceCopy(kind->get<std::string>()) != plan.kind)
    return Errorf("submitted field %q requires kind=%s", id, plan.kind);
  auto route = v.find("routeId");
  if (route == v.end() || !route->is_string() || TrimSpaceCopy(route->get<std::string>()).empty())
    return Errorf("submitted field %q requires a routeId", id);
  plan.route_id = TrimSpaceCopy(route->get<std::string>());
  auto params = v.find("params");
  if (params == v.end() || !params->is_object())
    return Errorf("submitted field %q expects params to be an object", id);
  // Only the container has been checked: parameter values of any JSON type are carried over as
  // they are, and an empty object gives no parameters.
  for (const auto& [key, value] : params->items()) plan.params.emplace(key, json::Value(value));
  // Null is treated like a missing key here and for promptSupplements below. A submission without
  // references has to say so with an empty array.
  const ordered_json* assets = Present(v, "referenceAssetIds");
  if (assets == nullptr) return Errorf("submitted field %q is missing referenceAssetIds", id);
  Result<std::vector<std::string>> ids = SubmittedReferenceAssetIDs(*assets);
  if (!ids.ok()) return Errorf("submitted field %q referenceAssetIds: %w", id, ids.error());
  plan.reference_asset_ids = std::move(ids).value();
  const ordered_json* supplements = Present(v, "promptSupplements");
  if (supplements == nullptr) return Errorf("submitted field %q is missing promptSupplements", id);
  auto kept = SubmittedPromptSupplements(*supplements);
  if (!kept.ok()) return Errorf("submitted field %q promptSupplements: %w", id, kept.error());
  plan.prompt_supplements = std::move(kept).value();
  // Looks at the key alone, so even a null value is refused. Being the last check, it is reported
  // only for a submission that is otherwise well formed.
  if (v.contains("promptOptimization"))
    return Error("prompt optimization has been retired; request a new confirmation");
  return plan;
}

// Copies member by member because the card's target and the tool's target are separate types. Text
// is passed on untrimmed; GenerationMessageRequestFromMCP does the trimming later. An absent
// target stays absent.
std::optional<GenerationNotificationTarget> NotificationTargetFromCard(
    const std::optional<sel::GenerationNotificationTarget>& t) {
  if (!t) return std::nullopt;
  const sel::GenerationNotificationSectionTarget& s = t->section;
  return GenerationNotificationTarget{.kind = t->kind,
                                      .project_id = t->project_id,
                                      .document_id = t->document_id,
                                      .document_title = t->document_title,
                                      .section = {.block_id = s.block_id,
                                                  .document_id = s.document_id,
                                                  .heading_level = s.heading_level,
                                                  .heading_occurrence = s.heading_occurrence,
                                                  .heading_text = s.heading_text,
                                                  .markdown = s.markdown,
                                                  .plain_text = s.plain_text,
                                                  .prompt = s.prompt}};
}

// Concatenates in argument order and keeps duplicates. The lists are passed by pointer so that the
// initializer list does not copy them; a null pointer is not allowed.
std::vector<std::string> Joined(std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> all;
  for (const auto* list : lists) all.insert(all.end(), list->begin(), list->end());
  return all;
}

}  // namespace

// Accepts a card only if it was decided, no submitted key lacks a field, and its single field is a
// generation_settings one. Checking the contents is left to SubmittedGenerationSettingsPlan, which
// also refuses values that are not an object, since the key check here skips them.
Result<SubmittedGenerationPlan> SubmittedGenerationPlanFromRecord(const sel::Record& card) {
  if (!card.decision) return Error("submitted decision is missing");
  const ordered_json& values = card.decision->values.get();
  if (values.is_object()) {
    for (const auto& [key, value] : values.items()) {
      bool known = false;
      // Scans the fields for one whose id equals the key exactly, without trimming. With a single
      // field "g1", values holding "g1" and "x" are refused because of "x".
      for (const json::Value& field : card.fields) known |= StringMember(field.get(), "id") == key;
      if (!known) return Errorf("submitted values contain unknown field %q", ClipForMessage(key));
    }
  }
  const ordered_json* settings = nullptr;
  int settings_count = 0;
  // The loop variable must stay a reference: the address taken below has to point into the card's
  // own field, not into a copy that ends with the iteration.
  for (const json::Value& field : card.fields) {
    if (StringMember(field.get(), "type") == "generation_settings") {
      ++settings_count;
      settings = &field.get();
    }
  }
  if (settings_count == 0) return Error("generation_plan requires one generation_settings field");
  // The size test catches mixed cards: one settings field beside one text field gives a count of 1
  // but a size of 2. Past this line, settings points at the card's only field.
  if (settings_count > 1 || card.fields.size() > 1) {
    return Error(
        "generation_plan must contain exactly one generation_settings field and cannot mix other "
        "fields");
  }
  return SubmittedGenerationSettingsPlan(*settings, values);
}

// Finds the references recorded for one item at decision time. No decision and no matching entry
// both give an empty snapshot, so the caller cannot tell the two apart.
ReferenceSnapshot GenerationReferenceSnapshotForItem(const std::optional<sel::Decision>& decision,
                                                     std::string_view item_id) {
  ReferenceSnapshot snapshot;
  if (!decision) return snapshot;
  const std::string wanted = TrimSpaceCopy(item_id);
  for (const sel::GenerationReferenceSnapshot& s : decision->generation_references) {
    // Both ids are trimmed before comparing, and the first match wins; later entries with the same
    // id are ignored.
    if (TrimSpaceCopy(s.item_id) != wanted) continue;
    snapshot.reference_asset_ids = s.reference_asset_ids;
    snapshot.reference_urls = s.reference_urls;
    snapshot.reference_bindings = s.reference_bindings;
    break;
  }
  return snapshot;
}

// Combines three sources: the item supplies the identity, prompt and context, the submitted plan
// the route, parameters and supplements, and the snapshot the URLs and bindings. Project, family,
// version, provider and model are not set here and keep their defaults. Changing which source
// feeds a member changes what the confirmation is taken to mean.
GenerationMessageInput ExpectedGenerationMessageInput(const sel::GenerationPlanIntentItem& item,
                                                      const ReferenceSnapshot& snapshot,
                                                      const SubmittedGenerationPlan& plan) {
  GenerationMessageInput in;
  in.reference_items = item.reference_items;
  in.source_refs = item.source_refs;
  in.skip_default_selection = item.skip_default_selection;
  in.kind = item.kind;
  in.session_id = item.session_id;
  in.scope_id = item.scope_id;
  in.document_id = item.document_id;
  in.section_id = item.section_id;
  in.capability_id = item.capability_id;
  in.resource_type = item.resource_type;
  in.prompt = item.prompt;
  in.asset_title = item.asset_title;
  in.document_context = item.document_context;
  in.notification_target = NotificationTargetFromCard(item.notification_target);
  in.route_id = plan.route_id;
  in.params = plan.params;
  in.prompt_supplements = plan.prompt_supplements;
  // Asset ids are the one member drawn from all three sources: the submitted ones come first, then
  // the item's, then the snapshot's. The joined list goes through the same normalization as the
  // submitted ids did on their own.
  in.reference_asset_ids = NormalizeConfirmationStrings(Joined(
      {&plan.reference_asset_ids, &item.reference_asset_ids, &snapshot.reference_asset_ids}));
  in.reference_urls = snapshot.reference_urls;
  in.reference_bindings = snapshot.reference_bindings;
  return in;
}

// True only for an item tied to a document section, with both ids non-blank, and of one of four
// resource types. The context's project is not looked at.
bool UsesConfirmedDocumentResourcePrompt(const sel::GenerationPlanIntentItem& item) {
  if (!item.document_context || TrimSpaceCopy(item.document_context->document_id).empty() ||
      TrimSpaceCopy(item.document_context->section_id).empty()) {
    return false;
  }
  // Trimmed but case-sensitive: " scene " qualifies, "Scene" does not.
  const std::string type = TrimSpaceCopy(item.resource_type);
  return type == "character" || type == "scene" || type == "prop" || type == "storyboard";
}

// Maps tool input to the domain request, trimming identifiers and short texts on the way. The
// session id becomes the conversation id. Nothing is validated here, so a blank kind or prompt
// passes through as an empty string.
dg::GenerationMessageRequest GenerationMessageRequestFromMCP(std::string_view project_id,
                                                             const GenerationMessageInput& x) {
  dg::GenerationMessageRequest r;
  r.kind = TrimSpaceCopy(x.kind);
  r.conversation_id = TrimSpaceCopy(x.session_id);
  r.scope_id = TrimSpaceCopy(x.scope_id);
  r.document_id = TrimSpaceCopy(x.document_id);
  r.section_id = TrimSpaceCopy(x.section_id);
  r.capability_id = TrimSpaceCopy(x.capability_id);
  r.resource_type = TrimSpaceCopy(x.resource_type);
  r.route_id = TrimSpaceCopy(x.route_id);
  r.family_id = TrimSpaceCopy(x.family_id);
  r.version_id = TrimSpaceCopy(x.version_id);
  r.provider = TrimSpaceCopy(x.provider);
  r.model = TrimSpaceCopy(x.model);
  r.prompt = TrimSpaceCopy(x.prompt);
  r.asset_title = TrimSpaceCopy(x.asset_title);
  // The input's own project comes before the caller's, which serves as the fallback. The document
  // context and the notification target below follow the same order.
  r.project_id = FirstNonEmpty({x.project_id, project_id});
  r.skip_default_selection = x.skip_default_selection;
  // These lists are copied as they stand; unlike the bindings and supplements below, their entries
  // are not trimmed here.
  r.reference_items = x.reference_items;
  r.source_refs = x.source_refs;
  r.reference_urls = x.reference_urls;
  r.reference_asset_ids = x.reference_asset_ids;
  for (const GenerationReferenceBinding& b : x.reference_bindings) {
    r.reference_bindings.push_back({.kind = TrimSpaceCopy(b.kind),
                                    .document_id = TrimSpaceCopy(b.document_id),
                                    .block_id = TrimSpaceCopy(b.block_id),
                                    .asset_id = TrimSpaceCopy(b.asset_id),
                                    .label = TrimSpaceCopy(b.label),
                                    .url = TrimSpaceCopy(b.url)});
  }
  for (const GenerationPromptSupplementInput& s : x.prompt_supplements) {
    r.prompt_supplements.push_back({.reference_id = TrimSpaceCopy(s.reference_id),
                                    .reference_name = TrimSpaceCopy(s.reference_name),
                                    .reference_prompt = TrimSpaceCopy(s.reference_prompt)});
  }
  r.params = x.params;
  // An absent context stays absent, while a present one is carried over even if its ids are blank.
  if (x.document_context) {
    r.document_context = dg::GenerationDocumentContext{
        .project_id = FirstNonEmpty({x.document_context->project_id, project_id}),
        .document_id = TrimSpaceCopy(x.document_context->document_id),
        .section_id = TrimSpaceCopy(x.document_context->section_id)};
  }
  if (x.notification_target) {
    const GenerationNotificationTarget& t = *x.notification_target;
    dg::GenerationNotificationTarget target;
    target.kind = TrimSpaceCopy(t.kind);
    target.project_id = FirstNonEmpty({t.project_id, project_id});
    target.document_id = TrimSpaceCopy(t.document_id);
    target.document_title = TrimSpaceCopy(t.document_title);
    target.section.block_id = TrimSpaceCopy(t.section.block_id);
    target.section.document_id = TrimSpaceCopy(t.section.document_id);
    target.section.heading_text = TrimSpaceCopy(t.section.heading_text);
    target.section.heading_level = t.section.heading_level;
    target.section.heading_occurrence = t.section.heading_occurrence;
    // The section's bodies and its prompt keep their surrounding whitespace, unlike the request's
    // own prompt, which is trimmed above.
    target.section.markdown = t.section.markdown;
    target.section.plain_text = t.section.plain_text;
    target.section.prompt = t.section.prompt;
    r.notification_target = std::move(target);
  }
  return r;
}

// Converts the batch header and then each item in its given order; an empty batch gives a request
// without items.
dg::GenerationBatchRequest GenerationBatchRequestFromMCP(const GenerationBatchInput& batch,
                                                         std::string_view project_id) {
  dg::GenerationBatchRequest r;
  r.kind = TrimSpaceCopy(batch.kind);
  r.conversation_id = TrimSpaceCopy(batch.session_id);
  r.conversation_title = TrimSpaceCopy(batch.conversation_title);
  r.scope_id = TrimSpaceCopy(batch.scope_id);
  r.project_id = FirstNonEmpty({batch.project_id, project_id});
  // An item without a project falls back to the project_id argument, not to the batch's project.
  // With batch project "b" and argument "p", the batch goes out under "b" and such an item under
  // "p".
  for (const GenerationBatchItemInput& item : batch.items) {
    r.items.push_back({.id = TrimSpaceCopy(item.id),
                       .request = GenerationMessageRequestFromMCP(project_id, item.request)});
  }
  return r;
}

// Copies the service's answer unchanged, including its error members; a failed generation is
// therefore ordinary output here, not an error return.
GenerationMessageOutput GenerationMessageOutputFromService(
    const dg::GenerationMessageResponse& response) {
  GenerationMessageOutput out{.id = response.id,
                              .role = response.role,
                              .status = response.status,
                              .message = response.message,
                              .text = response.text,
                              .error = response.error,
                              .error_code = response.error_code,
                              .error_type = response.error_type,
                              .retryable = response.retryable};
  out.usage = response.usage;
  // The asset list is created only when there is something to put in it, so a response without
  // assets leaves the member unset instead of holding an empty list.
  if (!response.assets.empty()) {
    out.assets.emplace();
    for (const dg::GenerationAsset& a : response.assets) out.assets->push_back({a});
  }
  return out;
}

}  // namespace pluvo::mcpservers::generationtools
