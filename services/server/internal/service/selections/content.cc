/*
 * Turns the content of selection cards (options, form fields, submitted values, generation intents
 * and references) into trimmed, checked copies, or into an error naming the part at fault. Field
 * definitions go through NormalizeFields first; ValidateGenerationPlanFields, ValidateFormValues
 * and the intent check then compare types, kinds and ids exactly and rely on that cleaning.
 * Intents are normalized both before encoding and after decoding, under one size limit.
 * ReusableSelectionFingerprint chains these steps so that questions differing only in details the
 * cleaning removes give the same text. The functions share no mutable state.
 */
#include "services/server/internal/service/selections/content.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::service::selections {
namespace {

using Tree = nlohmann::ordered_json;

// Shared by NormalizeFields and ValidateFormValues, which both look for withdrawn content before
// anything else so that this message wins over other errors.
constexpr char kPromptOptimizationWithdrawn[] = "提示词优化已下线，请重新发起确认";
constexpr std::string_view kSettingsType = "generation_settings";

// The parts of a reuse fingerprint.
struct FormPart {
  std::string prompt;
  std::vector<FormField> fields;
  // The key names are part of the fingerprint text. Renaming one makes new fingerprints differ
  // from those computed before, and the same holds for the two structs below.
  static constexpr auto kJsonFields = std::make_tuple(json::Field("prompt", &FormPart::prompt),
                                                      json::Field("fields", &FormPart::fields));
};
struct ChoicePart {
  std::string prompt;
  std::vector<Option> options;
  bool allow_custom = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("prompt", &ChoicePart::prompt), json::Field("options", &ChoicePart::options),
      json::Field("allowCustom", &ChoicePart::allow_custom));
};
struct Fingerprint {
  // Both members hold text that is already JSON, so they are embedded as objects and not quoted a
  // second time. The intent key is left out when there is no intent.
  json::Raw interaction;
  json::Raw intent;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("interaction", &Fingerprint::interaction),
                      json::Field("intent", &Fingerprint::intent, json::kOmitEmpty));
};

std::string Trim(std::string_view s) { return strings::TrimSpaceCopy(s); }

bool HasPromptOptimization(const Tree& value) {
  // The key's presence is enough, whatever its value, even null.
  return value.is_object() && value.contains("promptOptimization");
}

// Expects a trimmed type. "prompt_optimization" is not listed, so NormalizeFields refuses such a
// field as unsupported, while ValidateFormValues answers it with the withdrawal message.
bool KnownFieldType(std::string_view type) {
  return type == "text" || type == "select" || type == "toggle" || type == "number" ||
         type == "images" || type == kSettingsType;
}

Result<Tree> ValidateReferenceAssetIDs(const FormField& field, const Tree& value) {
  // contains has to come first: reading a missing key through a const JSON object is undefined. A
  // missing list and a value that is not an array end in the same error.
  const Tree* ids = value.contains("referenceAssetIds") ? &value["referenceAssetIds"] : nullptr;
  if (ids == nullptr || !ids->is_array()) {
    return Errorf("form field %q expects referenceAssetIds to be an array",
                  ClipForMessage(field.id));
  }
  std::vector<std::string> raw;
  for (const Tree& id : *ids) {
    if (!id.is_string()) {
      return Errorf("form field %q expects referenceAssetIds to contain strings",
                    ClipForMessage(field.id));
    }
    raw.push_back(id.get<std::string>());
  }
  // Trims, drops blanks and removes repeats: [" a ", "a", ""] becomes ["a"].
  return Tree(NormalizeGenerationIntentStrings(raw));
}

// The name and prompt must be present as strings but may be blank; the id may be missing. An entry
// needs an id or a non-blank prompt to mean anything, so a prompt of " " without an id is refused,
// and the same entry with referenceId "r1" passes.
Result<Tree> ValidatePromptSupplements(const FormField& field, const Tree& value) {
  const Tree* list = value.contains("promptSupplements") ? &value["promptSupplements"] : nullptr;
  if (list == nullptr || !list->is_array()) {
    return Errorf("form field %q expects promptSupplements to be an array",
                  ClipForMessage(field.id));
  }
  Tree out = Tree::array();
  for (size_t i = 0; i < list->size(); ++i) {
    const Tree& entry = (*list)[i];
    if (!entry.is_object()) {
      return Errorf("form field %q expects promptSupplements[%d] to be an object",
                    ClipForMessage(field.id), i);
    }
    auto text_member = [&](const char* key, bool optional) -> Result<std::string> {
      // Optional forgives only a missing key. A key that is present with null or a number still
      // fails the string check below.
      if (!entry.contains(key) && optional) return std::string();
      if (!entry.contains(key) || !entry[key].is_string()) {
        return Errorf("form field %q expects promptSupplements[%d].%s to be a string",
                      ClipForMessage(field.id), i, key);
      }
      return Trim(entry[key].get<std::string>());
    };
    PLUVO_ASSIGN_OR_RETURN(std::string name, text_member("referenceName", false));
    PLUVO_ASSIGN_OR_RETURN(std::string prompt, text_member("referencePrompt", false));
    PLUVO_ASSIGN_OR_RETURN(std::string reference_id, text_member("referenceId", true));
    if (reference_id.empty() && prompt.empty()) {
      return Errorf("form field %q requires promptSupplements[%d].referenceId or referencePrompt",
                    ClipForMessage(field.id), i);
    }
    Tree normalized = {{"referenceName", name}, {"referencePrompt", prompt}};
    // Written only when there is one, so a blank id and a missing id give the same result.
    if (!reference_id.empty()) normalized["referenceId"] = reference_id;
    out.push_back(std::move(normalized));
  }
  return out;
}

// Builds a new object from the keys it knows, so other members of the submitted value are dropped.
// The lists of reference ids and prompt supplements must be present, though they may be empty.
Result<Tree> ValidateGenerationSettingsValue(const FormField& field, const Tree& value) {
  if (!value.is_object())
    return Errorf("form field %q expects an object value", ClipForMessage(field.id));
  const std::string field_kind = Trim(field.kind);
  // The field's own kind must be image or video as well, so a field without a kind accepts no
  // value. With a field kind of image, a value kind of " image " passes and "video" does not.
  const bool kind_ok = (field_kind == "image" || field_kind == "video") && value.contains("kind") &&
                       value["kind"].is_string() &&
                       Trim(value["kind"].get<std::string>()) == field_kind;
  if (!kind_ok)
    return Errorf("form field %q requires kind=%s", ClipForMessage(field.id), field.kind);
  if (!value.contains("routeId") || !value["routeId"].is_string() ||
      Trim(value["routeId"].get<std::string>()).empty()) {
    return Errorf("form field %q requires a routeId", ClipForMessage(field.id));
  }
  if (!value.contains("params") || !value["params"].is_object()) {
    return Errorf("form field %q expects params to be an object", ClipForMessage(field.id));
  }
  PLUVO_ASSIGN_OR_RETURN(Tree ids, ValidateReferenceAssetIDs(field, value));
  PLUVO_ASSIGN_OR_RETURN(Tree supplements, ValidatePromptSupplements(field, value));
  std::string label;
  if (value.contains("label")) {
    if (!value["label"].is_string()) {
      return Errorf("form field %q expects label to be a string", ClipForMessage(field.id));
    }
    label = Trim(value["label"].get<std::string>());
  }
  // The params object is copied as submitted; only its being an object was checked. The kind is
  // taken from the field, already trimmed.
  Tree out = {{"kind", field_kind},
              {"routeId", Trim(value["routeId"].get<std::string>())},
              {"params", value["params"]},
              {"referenceAssetIds", std::move(ids)},
              {"promptSupplements", std::move(supplements)}};
  if (!label.empty()) out["label"] = label;
  return out;
}

Result<Tree> ValidateImagesValue(const FormField& field, const Tree& value) {
  if (!value.is_array())
    return Errorf("form field %q expects an array of media asset ids", ClipForMessage(field.id));
  std::vector<std::string> raw;
  for (const Tree& id : value) {
    if (!id.is_string())
      return Errorf("form field %q expects string asset ids", ClipForMessage(field.id));
    raw.push_back(id.get<std::string>());
  }
  // Cleaned before counting, so repeated or blank ids use up none of the limit and cannot satisfy
  // a required field.
  std::vector<std::string> ids = NormalizeGenerationIntentStrings(raw);
  if (field.required && ids.empty()) {
    return Errorf("form field %q requires at least one image", ClipForMessage(field.id));
  }
  // Falls back to 3 when the field sets no limit. The comparison is made in floating point and
  // only the message truncates: a max of 2.5 accepts two images and refuses three with "at most
  // 2".
  const double max = field.max.value_or(3);
  if (static_cast<double>(ids.size()) > max) {
    return Errorf("form field %q accepts at most %d images", ClipForMessage(field.id),
                  static_cast<int64_t>(max));
  }
  return Tree(ids);
}

// Checks one value against its field and returns the form to store. The type is compared exactly,
// so it must have been trimmed before. Null never gets here from ValidateFormValues, which treats
// it as not submitted.
Result<Tree> ValidateFormValue(const Tree& value, const FormField& field) {
  const std::string& type = field.type;
  if (type == "text") {
    if (!value.is_string())
      return Errorf("form field %q expects a string", ClipForMessage(field.id));
    return Tree(Trim(value.get<std::string>()));
  }
  if (type == "select") {
    if (!value.is_string())
      return Errorf("form field %q expects a string option value", ClipForMessage(field.id));
    const std::string chosen = value.get<std::string>();
    // Neither side is trimmed, so the submitted text must equal the option's value character for
    // character.
    for (const FormFieldOption& option : field.options) {
      if (option.value == chosen) return value;
    }
    return Errorf("form field %q has no option %q", ClipForMessage(field.id),
                  ClipForMessage(chosen));
  }
  if (type == "toggle") {
    if (!value.is_boolean())
      return Errorf("form field %q expects a boolean", ClipForMessage(field.id));
    return value;
  }
  if (type == "number") {
    if (!value.is_number())
      return Errorf("form field %q expects a number", ClipForMessage(field.id));
    const double number = value.get<double>();
    // Both bounds are inclusive: with min 1 and max 5, the values 1 and 5 pass.
    if (field.min && number < *field.min) {
      return Errorf("form field %q must be >= %v", ClipForMessage(field.id), *field.min);
    }
    if (field.max && number > *field.max) {
      return Errorf("form field %q must be <= %v", ClipForMessage(field.id), *field.max);
    }
    // An integer comes back as floating point, so 3 is stored as 3.0.
    return Tree(number);
  }
  if (type == kSettingsType) return ValidateGenerationSettingsValue(field, value);
  if (type == "images") return ValidateImagesValue(field, value);
  return Errorf("form field %q has unsupported type %q", ClipForMessage(field.id),
                ClipForMessage(type));
}

// A blank id means the current project and is filled in with it. The same id passes, and any other
// is an error, so an intent cannot point at another project. The label tells the reader which part
// of the item was wrong.
Result<std::string> NormalizeIntentProjectID(std::string_view current, std::string_view given,
                                             std::string_view label) {
  const std::string trimmed = Trim(given);
  if (trimmed.empty() || trimmed == current) return std::string(current);
  return Errorf("%s.projectId %q does not match current project", label,
                domain::DiagnosticProjectID(trimmed));
}

Result<GenerationPlanIntentItem> NormalizeIntentItem(std::string_view project_id,
                                                     const GenerationPlanIntentItem& item) {
  // The result starts empty and is filled member by member. A member added to the item type must
  // be copied here too, or it is lost without an error.
  GenerationPlanIntentItem out;
  out.id = Trim(item.id);
  if (out.id.empty()) return Error("item id is required");
  out.kind = Trim(item.kind);
  if (out.kind != "image" && out.kind != "video") {
    return Errorf("kind must be image or video (got %q)", ClipForMessage(out.kind));
  }
  out.prompt = Trim(item.prompt);
  if (out.prompt.empty()) return Error("prompt is required");
  // Stays unset when it was not given. Within the context only the project id can fail; the
  // document and section ids may be blank.
  if (item.document_context) {
    GenerationDocumentContext context;
    PLUVO_ASSIGN_OR_RETURN(
        context.project_id,
        NormalizeIntentProjectID(project_id, item.document_context->project_id, "documentContext"));
    context.document_id = Trim(item.document_context->document_id);
    context.section_id = Trim(item.document_context->section_id);
    out.document_context = std::move(context);
  }
  if (item.notification_target) {
    const GenerationNotificationTarget& given = *item.notification_target;
    GenerationNotificationTarget target;
    target.kind = Trim(given.kind);
    target.document_id = Trim(given.document_id);
    target.document_title = Trim(given.document_title);
    PLUVO_ASSIGN_OR_RETURN(target.project_id, NormalizeIntentProjectID(project_id, given.project_id,
                                                                       "notificationTarget"));
    const GenerationNotificationSectionTarget& section = given.section;
    target.section.block_id = Trim(section.block_id);
    target.section.document_id = Trim(section.document_id);
    target.section.heading_text = Trim(section.heading_text);
    target.section.markdown = Trim(section.markdown);
    target.section.plain_text = Trim(section.plain_text);
    target.section.prompt = Trim(section.prompt);
    // The two heading numbers are copied without a range check.
    target.section.heading_level = section.heading_level;
    target.section.heading_occurrence = section.heading_occurrence;
    out.notification_target = std::move(target);
  }
  out.asset_title = Trim(item.asset_title);
  out.capability_id = Trim(item.capability_id);
  out.session_id = Trim(item.session_id);
  out.scope_id = Trim(item.scope_id);
  out.document_id = Trim(item.document_id);
  out.section_id = Trim(item.section_id);
  out.resource_type = Trim(item.resource_type);
  out.reference_asset_ids = NormalizeGenerationIntentStrings(item.reference_asset_ids);
  // These two lists are copied as given, without trimming or removal of repeats, so differences in
  // them do reach the fingerprint.
  out.reference_items = item.reference_items;
  out.source_refs = item.source_refs;
  out.skip_default_selection = item.skip_default_selection;
  return out;
}

Result<std::string> ReusableFormFingerprint(std::string_view kind, std::string_view prompt,
                                            const std::vector<FormField>& given) {
  // ReusableSelectionFingerprint passes fields that were normalized already; going over them again
  // changes nothing that matters, and it keeps this function usable with raw fields.
  Result<std::vector<FormField>> normalized = NormalizeFields(given);
  if (!normalized.ok()) return Errorf("normalizing reusable form fields: %w", normalized.error());
  std::vector<FormField> fields = std::move(normalized).value();
  if (Error err = ValidateGenerationPlanFields(kind, fields)) {
    return Errorf("normalizing reusable generation plan: %w", err);
  }
  // NormalizeFields leaves descriptions, units and option texts alone, so they are trimmed here,
  // on the copy used for the fingerprint. A unit of " cm" and one of "cm" then count as the same
  // question.
  for (FormField& field : fields) {
    field.kind = Trim(field.kind);
    field.description = Trim(field.description);
    field.unit = Trim(field.unit);
    for (FormFieldOption& option : field.options) {
      option.value = Trim(option.value);
      option.label = Trim(option.label);
      option.description = Trim(option.description);
    }
  }
  Result<std::string> text = json::MarshalChecked(FormPart{Trim(prompt), std::move(fields)});
  if (!text.ok()) return Errorf("encoding reusable form fingerprint: %w", text.error());
  return text;
}

}  // namespace

// Keeps the given order. An empty list is an error unless the caller allows it, as an option-less
// card would have nothing to choose from.
Result<std::vector<Option>> NormalizeOptions(const std::vector<Option>& options, bool allow_empty) {
  if (options.empty()) {
    if (allow_empty) return std::vector<Option>();
    return Error("at least one selection option is required");
  }
  std::vector<Option> out;
  std::set<std::string> seen;
  for (const Option& option : options) {
    Option normalized{Trim(option.id), Trim(option.label), Trim(option.description)};
    if (normalized.id.empty()) return Error("selection option id is required");
    // Compared after trimming, so "a" and " a " are duplicates.
    if (!seen.insert(normalized.id).second) {
      return Errorf("duplicate selection option id %q", ClipForMessage(normalized.id));
    }
    // A blank label falls back to the id, so an option always has something to show.
    if (normalized.label.empty()) normalized.label = normalized.id;
    out.push_back(std::move(normalized));
  }
  return out;
}

Result<std::vector<FormField>> NormalizeFields(const std::vector<FormField>& fields) {
  // A pass of its own ahead of the main loop, so that a withdrawn default in the last field is
  // reported even when an earlier field has some other error.
  for (const FormField& field : fields) {
    if (HasPromptOptimization(field.default_value.get())) {
      return Error(kPromptOptimizationWithdrawn);
    }
  }
  std::vector<FormField> out;
  std::set<std::string> seen;
  for (const FormField& given : fields) {
    FormField field = given;
    field.id = Trim(given.id);
    if (field.id.empty()) return Error("form field id is required");
    // Ids are the keys of the submitted values, so two fields with the same trimmed id could not
    // be told apart.
    if (!seen.insert(field.id).second)
      return Errorf("duplicate form field id %q", ClipForMessage(field.id));
    field.type = Trim(given.type);
    if (!KnownFieldType(field.type)) {
      return Errorf("form field %q has unsupported type %q", ClipForMessage(field.id),
                    ClipForMessage(field.type));
    }
    if (field.type == "select" && field.options.empty()) {
      return Errorf("form field %q needs options", ClipForMessage(field.id));
    }
    field.kind = Trim(given.kind);
    // A missing limit becomes 3, and others are brought into 1 to 9: 0 gives 1 and 20 gives 9.
    // Limits of other field types stay as given.
    if (field.type == "images") field.max = std::clamp(field.max.value_or(3), 1.0, 9.0);
    // Runs after the type and kind are trimmed, because the check reads both. Only a settings
    // default is checked here; defaults of other types are first looked at when values are
    // submitted. The normalized default replaces the given one.
    if (field.type == kSettingsType && !field.default_value.is_null()) {
      Result<Tree> normalized = ValidateFormValue(field.default_value.get(), field);
      if (!normalized.ok()) {
        return Errorf("form field %q default is invalid: %w", ClipForMessage(field.id),
                      normalized.error());
      }
      field.default_value = std::move(normalized).value();
    }
    field.label = Trim(given.label);
    if (field.label.empty()) field.label = field.id;
    out.push_back(std::move(field));
  }
  return out;
}

// Kinds other than a generation plan pass unchanged. The kind and the fields must be trimmed
// already, since both are compared exactly.
Error ValidateGenerationPlanFields(std::string_view kind, std::vector<FormField>& fields) {
  if (kind != kGenerationPlanKind) return Error();
  const auto settings = std::count_if(fields.begin(), fields.end(),
                                      [](const FormField& f) { return f.type == kSettingsType; });
  // Counted separately so that a missing settings field gets its own message, while two of them,
  // or one mixed with other fields, reach the last error.
  if (settings == 0) {
    return Errorf("%w: generation_plan requires one generation_settings field",
                  ErrInvalidGenerationPlanForm);
  }
  if (settings == 1 && fields.size() == 1) {
    FormField& field = fields.front();
    if (field.kind != "image" && field.kind != "video") {
      return Errorf("%w: %s field %q requires kind=image or kind=video (got %q)",
                    ErrInvalidGenerationPlanForm, kSettingsType, ClipForMessage(field.id),
                    field.kind);
    }
    // Writes to the caller's list: a plan's settings count as required whatever the card said, so
    // ValidateFormValues refuses an answer with neither a value nor a default.
    field.required = true;
    return Error();
  }
  return Errorf("%w: generation plans require exactly one %s field and cannot mix other fields",
                ErrInvalidGenerationPlanForm, kSettingsType);
}

std::string GenerationPlanFieldsKind(const std::vector<FormField>& fields) {
  // Takes the first settings field, and a checked plan has exactly one. Forms without one give an
  // empty kind.
  for (const FormField& field : fields) {
    if (field.type == kSettingsType) return field.kind;
  }
  return "";
}

std::vector<std::string> NormalizeGenerationIntentStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& value : values) {
    std::string trimmed = Trim(value);
    // Keeps the first of each trimmed value in its place: [" b", "a", "b", ""] becomes ["b", "a"].
    // The set takes a copy, which is why the string can still be moved into the result.
    if (!trimmed.empty() && seen.insert(trimmed).second) out.push_back(std::move(trimmed));
  }
  return out;
}

Result<std::optional<GenerationPlanIntent>> NormalizeGenerationPlanIntent(
    std::string_view project_id, const std::optional<GenerationPlanIntent>& intent) {
  // Having no intent is a success with an empty result; callers that need one check for it
  // themselves.
  if (!intent) return std::optional<GenerationPlanIntent>();
  const std::string project = domain::CleanProjectID(project_id);
  if (intent->version != 1) {
    return Errorf("%w: unsupported version %d", ErrInvalidGenerationPlanIntent, intent->version);
  }
  GenerationPlanIntent out;
  out.version = intent->version;
  out.operation = Trim(intent->operation);
  out.conversation_title = Trim(intent->conversation_title);
  const size_t count = intent->items.size();
  if (out.operation == "create_batch") {
    // A batch may hold a single item, so the operation and not the count tells a batch from a
    // single creation.
    if (count < 1 || count > kMaxBatchItems) {
      return Errorf("%w: %s requires 1-%d items (got %d)", ErrInvalidGenerationPlanIntent,
                    ClipForMessage(out.operation), kMaxBatchItems, count);
    }
  } else if (out.operation == "create_single") {
    if (count != 1) {
      return Errorf("%w: %s requires exactly one item (got %d)", ErrInvalidGenerationPlanIntent,
                    ClipForMessage(out.operation), count);
    }
  } else {
    return Errorf("%w: unsupported operation %q", ErrInvalidGenerationPlanIntent,
                  ClipForMessage(out.operation));
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < count; ++i) {
    // Stops at the first bad item; the number in the message counts from 0.
    Result<GenerationPlanIntentItem> item = NormalizeIntentItem(project, intent->items[i]);
    if (!item.ok()) {
      return Errorf("%w: item %d: %v", ErrInvalidGenerationPlanIntent, i, item.error().Message());
    }
    // Checked on the trimmed id, since reference snapshots later find their item by it.
    if (!seen.insert(item->id).second) {
      return Errorf("%w: duplicate item id %q", ErrInvalidGenerationPlanIntent,
                    ClipForMessage(item->id));
    }
    out.items.push_back(std::move(item).value());
  }
  std::optional<GenerationPlanIntent> result(std::move(out));
  // Encoded only to learn whether it fits: the text is thrown away and an encoding or size error
  // is returned. An intent that passes here is within the limit in its normalized form.
  PLUVO_TRY(EncodeGenerationPlanIntent(result).error());
  return result;
}

Result<std::optional<GenerationPlanIntent>> NormalizeAndValidateSelectionIntent(
    std::string_view project_id, std::string_view kind, const std::vector<FormField>& fields,
    const std::optional<GenerationPlanIntent>& intent) {
  PLUVO_ASSIGN_OR_RETURN(std::optional<GenerationPlanIntent> normalized,
                         NormalizeGenerationPlanIntent(project_id, intent));
  // Other kinds may carry an intent or none, and it is only normalized for them.
  if (Trim(kind) != kGenerationPlanKind) return normalized;
  if (!normalized) {
    return Errorf("%w: generation_plan requires intent", ErrInvalidGenerationPlanIntent);
  }
  // The item kinds were trimmed above, and the fields must have been too, as the comparison is
  // exact. With image settings, a second item of kind video fails as item 1.
  const std::string media = GenerationPlanFieldsKind(fields);
  for (size_t i = 0; i < normalized->items.size(); ++i) {
    if (normalized->items[i].kind != media) {
      return Errorf("%w: item %d kind %q does not match generation settings kind %q",
                    ErrInvalidGenerationPlanIntent, i, normalized->items[i].kind, media);
    }
  }
  return normalized;
}

Result<std::string> EncodeGenerationPlanIntent(const std::optional<GenerationPlanIntent>& intent) {
  // No intent is written as empty text, which DecodeGenerationPlanIntent turns back into no
  // intent.
  if (!intent) return std::string();
  if (intent->version != 1) {
    return Errorf("%w: unsupported version %d", ErrInvalidGenerationPlanIntent, intent->version);
  }
  Result<std::string> text = json::MarshalChecked(*intent);
  if (!text.ok()) {
    return Errorf("%w: encoding: %v", ErrInvalidGenerationPlanIntent, text.error().Message());
  }
  // A text of exactly the maximum size is accepted.
  if (text->size() > kMaxIntentBytes) {
    return Errorf("%w: encoded size %d exceeds %d bytes", ErrInvalidGenerationPlanIntent,
                  text->size(), kMaxIntentBytes);
  }
  return text;
}

Result<std::optional<GenerationPlanIntent>> DecodeGenerationPlanIntent(
    std::string_view text, std::string_view project_id) {
  if (strings::TrimSpace(text).empty()) return std::optional<GenerationPlanIntent>();
  // Checked before parsing, so text over the limit is not parsed at all. The size is that of the
  // raw text, including any surrounding whitespace.
  if (text.size() > kMaxIntentBytes) {
    return Errorf("%w: encoded size %d exceeds %d bytes", ErrInvalidGenerationPlanIntent,
                  text.size(), kMaxIntentBytes);
  }
  GenerationPlanIntent intent;
  // Unknown keys are ignored and do not fail the decoding; they are absent from the result.
  if (Error err = json::Unmarshal(text, &intent, {.allow_unknown_fields = true})) {
    return Errorf("%w: decoding: %v", ErrInvalidGenerationPlanIntent, err.Message());
  }
  // Decoded text goes through the same checks as new input, so one that names a different project
  // is refused here.
  return NormalizeGenerationPlanIntent(project_id, intent);
}

// Returns a new object with one entry per field that has a value, either submitted or from its
// default. The first error ends the whole check.
Result<json::Value> ValidateFormValues(const std::vector<FormField>& fields,
                                       const json::Value& values) {
  if (fields.empty()) return Error("selection does not accept form values");
  const Tree empty = Tree::object();
  // Null counts as an empty submission, so a form whose fields are optional or have defaults can
  // be answered with nothing.
  const Tree& submitted = values.is_null() ? empty : values.get();
  if (!submitted.is_object()) return Error("selection form values must be an object");
  for (const FormField& field : fields) {
    const bool submitted_withdrawn =
        submitted.contains(field.id) && HasPromptOptimization(submitted[field.id]);
    // Covers the field's type, its default and the submitted value, since the fields may not have
    // been through NormalizeFields.
    if (field.type == "prompt_optimization" || HasPromptOptimization(field.default_value.get()) ||
        submitted_withdrawn) {
      return Error(kPromptOptimizationWithdrawn);
    }
  }
  // A single unknown key refuses the whole submission; it is not dropped.
  for (const auto& [key, value] : submitted.items()) {
    const bool known =
        std::any_of(fields.begin(), fields.end(), [&](const FormField& f) { return f.id == key; });
    if (!known) return Errorf("unknown form field %q", key);
  }
  Tree out = Tree::object();
  // Goes by the card's fields and not by the submission, and the JSON type keeps insertion order,
  // so the result does not depend on the order in which the values were sent.
  for (const FormField& field : fields) {
    // An explicit null is the same as leaving the field out: it falls through to the default.
    if (submitted.contains(field.id) && !submitted[field.id].is_null()) {
      PLUVO_ASSIGN_OR_RETURN(out[field.id], ValidateFormValue(submitted[field.id], field));
      continue;
    }
    if (!field.default_value.is_null()) {
      Result<Tree> fallback = ValidateFormValue(field.default_value.get(), field);
      // An invalid default is an error only for a required field. For an optional one the key is
      // left out of the result.
      if (fallback.ok()) {
        out[field.id] = std::move(fallback).value();
      } else if (field.required) {
        return Errorf("form field %q default is invalid: %w", ClipForMessage(field.id),
                      fallback.error());
      }
      continue;
    }
    // Reached only when there is neither a submitted value nor a default.
    if (field.required) return Errorf("form field %q is required", ClipForMessage(field.id));
  }
  return json::Value(std::move(out));
}

std::vector<GenerationReferenceBinding> NormalizeGenerationReferenceBindings(
    const std::vector<GenerationReferenceBinding>& bindings) {
  std::vector<GenerationReferenceBinding> out;
  std::set<std::string> seen;
  for (const GenerationReferenceBinding& given : bindings) {
    GenerationReferenceBinding b{Trim(given.kind),     Trim(given.document_id),
                                 Trim(given.block_id), Trim(given.asset_id),
                                 Trim(given.label),    Trim(given.url)};
    // A binding with neither an asset nor a URL points at nothing and is skipped without an error.
    if (b.asset_id.empty() && b.url.empty()) continue;
    // Two bindings are the same only if all six parts match. The null character between parts
    // keeps "ab" followed by "c" apart from "a" followed by "bc".
    std::string key = b.kind;
    for (const std::string* part : {&b.document_id, &b.block_id, &b.asset_id, &b.label, &b.url}) {
      key.push_back('\0');
      key += *part;
    }
    if (seen.insert(std::move(key)).second) out.push_back(std::move(b));
  }
  return out;
}

// Returns the snapshots in the order of the intent's items, whatever order they came in. With
// items a, b and c, snapshots for c and a come back as a, c, and b simply has none.
Result<std::vector<GenerationReferenceSnapshot>> NormalizeGenerationReferenceSnapshots(
    const std::vector<GenerationReferenceSnapshot>& snapshots, std::string_view card_kind,
    const std::optional<GenerationPlanIntent>& card_intent) {
  if (snapshots.empty()) return std::vector<GenerationReferenceSnapshot>();
  // An empty list was accepted above for every kind of card, so only a card that does carry
  // references needs a plan and an intent.
  if (Trim(card_kind) != kGenerationPlanKind || !card_intent) {
    return Error("generationReferences require a generation_plan selection");
  }
  std::vector<std::optional<GenerationReferenceSnapshot>> by_item(card_intent->items.size());
  for (const GenerationReferenceSnapshot& given : snapshots) {
    const std::string item_id = Trim(given.item_id);
    if (item_id.empty()) return Error("generation reference itemId is required");
    size_t index = 0;
    // The card's ids are trimmed for the comparison too, so an intent that was not normalized
    // still matches.
    while (index < card_intent->items.size() && Trim(card_intent->items[index].id) != item_id) {
      ++index;
    }
    if (index == card_intent->items.size()) {
      return Errorf("unknown generation reference itemId %q", item_id);
    }
    // A filled slot means the item was named before; ids that differ only in surrounding spaces
    // count as the same.
    if (by_item[index]) return Errorf("duplicate generation reference itemId %q", item_id);
    by_item[index] = GenerationReferenceSnapshot{
        item_id, NormalizeGenerationIntentStrings(given.reference_asset_ids),
        NormalizeGenerationReferenceBindings(given.reference_bindings),
        NormalizeGenerationIntentStrings(given.reference_urls)};
  }
  std::vector<GenerationReferenceSnapshot> out;
  for (std::optional<GenerationReferenceSnapshot>& snapshot : by_item) {
    if (snapshot) out.push_back(std::move(*snapshot));
  }
  return out;
}

// Two questions can be reused for one another when their texts are equal. The prompt, the fields
// or options and the intent go into the text; the kind only steers the checks.
Result<std::string> ReusableSelectionFingerprint(std::string_view project_id,
                                                 const ReusableQuestion& question) {
  const std::string kind = Trim(question.kind);
  Result<std::vector<FormField>> normalized = NormalizeFields(question.fields);
  if (!normalized.ok()) return Errorf("normalizing reusable form fields: %w", normalized.error());
  std::vector<FormField> fields = std::move(normalized).value();
  // Runs before the branch below, so a generation plan without fields fails here and is never
  // encoded as a choice.
  if (Error err = ValidateGenerationPlanFields(kind, fields)) {
    return Errorf("normalizing reusable generation plan: %w", err);
  }
  std::string interaction;
  // Fields take precedence: when there are any, the options and allow_custom are not looked at.
  if (!fields.empty()) {
    PLUVO_ASSIGN_OR_RETURN(interaction, ReusableFormFingerprint(kind, question.prompt, fields));
  } else {
    Result<std::vector<Option>> options = NormalizeOptions(question.options, false);
    if (!options.ok()) {
      return Errorf("normalizing reusable selection options: %w", options.error());
    }
    // allow_custom is part of the text, so the same options with and without custom answers are
    // different questions.
    interaction = json::Marshal(
        ChoicePart{Trim(question.prompt), std::move(options).value(), question.allow_custom});
  }
  PLUVO_ASSIGN_OR_RETURN(
      std::optional<GenerationPlanIntent> intent,
      NormalizeAndValidateSelectionIntent(project_id, kind, fields, question.intent));
  PLUVO_ASSIGN_OR_RETURN(std::string intent_text, EncodeGenerationPlanIntent(intent));
  Result<std::string> text = json::MarshalChecked(
      Fingerprint{json::Raw(std::move(interaction)), json::Raw(std::move(intent_text))});
  if (!text.ok()) return Errorf("encoding reusable selection fingerprint: %w", text.error());
  return text;
}

}  // namespace pluvo::service::selections
