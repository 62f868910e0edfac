// The rules for what a card may hold: options, form fields, the generation plan intent, the
// values a user submits, the reference snapshots that come with them, and the fingerprint
// that recognises a repeated question. Every rule returns a normalised copy and fails with
// the first violation it meets.
//
//   PLUVO_ASSIGN_OR_RETURN(std::vector<FormField> fields, NormalizeFields(request.fields));
//   PLUVO_TRY(ValidateGenerationPlanFields("generation_plan", fields));
//   PLUVO_ASSIGN_OR_RETURN(json::Value values, ValidateFormValues(fields, submitted));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/service/selections/records.h"

namespace pluvo::service::selections {

inline const Error ErrInvalidGenerationPlanForm =
    Sentinel("invalid generation_plan form", ErrorKind::kInvalidInput);
inline const Error ErrInvalidGenerationPlanIntent =
    Sentinel("invalid generation plan intent", ErrorKind::kInvalidInput);

inline constexpr std::string_view kGenerationPlanKind = "generation_plan";
inline constexpr size_t kMaxIntentBytes = 1048576;
inline constexpr size_t kMaxBatchItems = 50;

// allow_empty: a form card needs no options; a plain choice needs one.
[[nodiscard]] Result<std::vector<Option>> NormalizeOptions(const std::vector<Option>& options,
                                                           bool allow_empty);
[[nodiscard]] Result<std::vector<FormField>> NormalizeFields(const std::vector<FormField>& fields);
// For a generation plan (kind already trimmed, fields normalised): exactly one
// generation_settings field of kind image or video and nothing else; that field becomes
// required. Other kinds pass.
[[nodiscard]] Error ValidateGenerationPlanFields(std::string_view kind,
                                                 std::vector<FormField>& fields);
// The kind of the first generation_settings field, "" without one.
[[nodiscard]] std::string GenerationPlanFieldsKind(const std::vector<FormField>& fields);

[[nodiscard]] std::vector<std::string> NormalizeGenerationIntentStrings(
    const std::vector<std::string>& values);
[[nodiscard]] Result<std::optional<GenerationPlanIntent>> NormalizeGenerationPlanIntent(
    std::string_view project_id, const std::optional<GenerationPlanIntent>& intent);
// The intent rule, and for a generation plan: an intent whose items all have the kind of
// the card's settings field.
[[nodiscard]] Result<std::optional<GenerationPlanIntent>> NormalizeAndValidateSelectionIntent(
    std::string_view project_id, std::string_view kind, const std::vector<FormField>& fields,
    const std::optional<GenerationPlanIntent>& intent);

// The stored form of an intent: "" for none. Errors wrap ErrInvalidGenerationPlanIntent.
[[nodiscard]] Result<std::string> EncodeGenerationPlanIntent(
    const std::optional<GenerationPlanIntent>& intent);
// The stored text back, normalised against the row's project.
[[nodiscard]] Result<std::optional<GenerationPlanIntent>> DecodeGenerationPlanIntent(
    std::string_view text, std::string_view project_id);

// The submitted values (an object; null for none) normalised by the card's fields.
[[nodiscard]] Result<json::Value> ValidateFormValues(const std::vector<FormField>& fields,
                                                     const json::Value& values);
// The snapshots in the order of the intent's items; only a generation plan with an intent
// takes any.
[[nodiscard]] Result<std::vector<GenerationReferenceSnapshot>>
NormalizeGenerationReferenceSnapshots(const std::vector<GenerationReferenceSnapshot>& snapshots,
                                      std::string_view card_kind,
                                      const std::optional<GenerationPlanIntent>& card_intent);
[[nodiscard]] std::vector<GenerationReferenceBinding> NormalizeGenerationReferenceBindings(
    const std::vector<GenerationReferenceBinding>& bindings);

// The question a card asks, as compact JSON compared whole: title, session and run are
// not part of it, and a form's options and custom flag do not count.
struct ReusableQuestion {
  std::string kind;
  std::string prompt;
  std::vector<Option> options;
  std::vector<FormField> fields;
  std::optional<GenerationPlanIntent> intent;
  bool allow_custom = false;
};
[[nodiscard]] Result<std::string> ReusableSelectionFingerprint(std::string_view project_id,
                                                               const ReusableQuestion& question);

}  // namespace pluvo::service::selections
