/*
 * Reduces generation requests to one normal form, so that comparing their JSON text decides
 * whether two of them ask for the same thing. A batch first hands its kind, session and scope down
 * to items that lack them, then each item's request takes the same path as a single message:
 * trimming, defaulting the kind, cleaning the reference lists and filling in nested project ids.
 * Merging a snapshot is a separate step that adds further references to a request and cleans the
 * lists again. It edits its argument in place, while the other public functions return new values,
 * and no state is kept between calls.
 */
#include "services/server/internal/mcpservers/generationtools/canonical.h"

#include <set>
#include <utility>

#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::mcpservers::generationtools {
namespace {

using strings::TrimSpaceCopy;

void TrimInPlace(std::string* value) { *value = TrimSpaceCopy(*value); }

// The six members trimmed here are the same six OrderedReferenceBindingUnion builds its key from,
// so padding cannot make two equal bindings look different.
GenerationReferenceBinding TrimmedBinding(GenerationReferenceBinding b) {
  for (std::string* member :
       {&b.kind, &b.document_id, &b.block_id, &b.asset_id, &b.label, &b.url}) {
    TrimInPlace(member);
  }
  return b;
}

// Keeps repeats and blanks. MergeReferenceSnapshot cleans the result afterwards, and the order of
// the lists then decides which occurrence stays.
std::vector<std::string> Concatenated(
    std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> all;
  for (const std::vector<std::string>* list : lists)
    all.insert(all.end(), list->begin(), list->end());
  return all;
}

std::optional<GenerationDocumentContext> CanonicalDocumentContext(
    std::optional<GenerationDocumentContext> context, std::string_view project_id) {
  if (!context) return std::nullopt;
  // A project id of its own wins here and only a blank one takes the resolved project, whereas
  // CanonicalMessageInput overwrites the top-level one. A context that names another project
  // therefore still differs after this step.
  context->project_id = FirstNonEmpty({context->project_id, project_id});
  TrimInPlace(&context->document_id);
  TrimInPlace(&context->section_id);
  return context;
}

std::optional<GenerationNotificationTarget> CanonicalNotificationTarget(
    std::optional<GenerationNotificationTarget> target, std::string_view project_id) {
  if (!target) return std::nullopt;
  TrimInPlace(&target->kind);
  TrimInPlace(&target->document_id);
  TrimInPlace(&target->document_title);
  target->project_id = FirstNonEmpty({target->project_id, project_id});
  GenerationNotificationSectionTarget& s = target->section;
  for (std::string* member :
       {&s.block_id, &s.document_id, &s.heading_text, &s.markdown, &s.plain_text, &s.prompt}) {
    TrimInPlace(member);
  }
  return target;
}

}  // namespace

std::vector<std::string> NormalizeConfirmationStrings(const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (const std::string& value : values) {
    std::string trimmed = TrimSpaceCopy(value);
    // Tested after trimming, so that padding hides neither a blank nor a repeat: {" a", "b", "a ",
    // ""} becomes {"a", "b"}.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    kept.push_back(std::move(trimmed));
  }
  return kept;
}

// The result is an owned string, so it may be assigned to one of the arguments, as
// CanonicalBatchInput does with r.kind.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    std::string_view trimmed = strings::TrimSpace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::vector<GenerationReferenceBinding> CanonicalReferenceBindings(
    const std::vector<GenerationReferenceBinding>& bindings) {
  std::vector<GenerationReferenceBinding> kept;
  for (const GenerationReferenceBinding& binding : bindings) {
    // Trimming comes first, since the prefix test below would miss a URL with a leading space.
    GenerationReferenceBinding b = TrimmedBinding(binding);
    // A mention that names no asset is only a pointer into a document, not a reference.
    if (b.asset_id.empty() && strings::HasPrefix(strings::ToLowerASCII(b.url), "mention://")) {
      continue;
    }
    kept.push_back(std::move(b));
  }
  return kept;
}

std::vector<GenerationPromptSupplementInput> CanonicalPromptSupplements(
    const std::vector<GenerationPromptSupplementInput>& supplements) {
  std::vector<GenerationPromptSupplementInput> kept;
  kept.reserve(supplements.size());
  for (GenerationPromptSupplementInput s : supplements) {
    TrimInPlace(&s.reference_id);
    TrimInPlace(&s.reference_name);
    TrimInPlace(&s.reference_prompt);
    kept.push_back(std::move(s));
  }
  return kept;
}

GenerationMessageInput CanonicalMessageInput(std::string_view project_id,
                                             GenerationMessageInput input) {
  // The id says which card a call relies on, not what is to be generated. Left in, it would make a
  // call differ from a plan that asks for the same thing.
  input.confirmation_selection_id.clear();
  TrimInPlace(&input.kind);
  // Runs after the trim, so a kind of only spaces becomes "image" too. Letter case is left alone:
  // "Video" stays "Video".
  if (input.kind.empty()) input.kind = "image";
  input.project_id = TrimSpaceCopy(project_id);
  for (std::string* member :
       {&input.session_id, &input.scope_id, &input.document_id, &input.section_id,
        &input.capability_id, &input.resource_type, &input.route_id, &input.family_id,
        &input.version_id, &input.provider, &input.model, &input.prompt, &input.asset_title}) {
    TrimInPlace(member);
  }
  input.prompt_supplements = CanonicalPromptSupplements(input.prompt_supplements);
  input.reference_urls = NormalizeConfirmationStrings(input.reference_urls);
  input.reference_asset_ids = NormalizeConfirmationStrings(input.reference_asset_ids);
  input.reference_bindings = CanonicalReferenceBindings(input.reference_bindings);
  input.document_context = CanonicalDocumentContext(std::move(input.document_context), project_id);
  input.notification_target =
      CanonicalNotificationTarget(std::move(input.notification_target), project_id);
  return input;
}

GenerationBatchInput CanonicalBatchInput(GenerationBatchInput batch, std::string_view project_id) {
  batch.confirmation_selection_id.clear();
  TrimInPlace(&batch.kind);
  TrimInPlace(&batch.session_id);
  TrimInPlace(&batch.conversation_title);
  TrimInPlace(&batch.scope_id);
  batch.project_id = TrimSpaceCopy(project_id);
  for (GenerationBatchItemInput& item : batch.items) {
    TrimInPlace(&item.id);
    GenerationMessageInput& r = item.request;
    // Inheritance must happen before CanonicalMessageInput, which turns a blank kind into "image".
    // In the other order, a blank item in a "video" batch would come out as an image.
    r.kind = FirstNonEmpty({r.kind, batch.kind, "image"});
    r.session_id = FirstNonEmpty({r.session_id, batch.session_id});
    r.scope_id = FirstNonEmpty({r.scope_id, batch.scope_id});
    r = CanonicalMessageInput(project_id, std::move(r));
  }
  return batch;
}

void MergeReferenceSnapshot(GenerationMessageInput* input, const ReferenceSnapshot& snapshot) {
  if (input == nullptr) return;
  // The input's own values go first and keep their positions: {"b"} merged with {"a", "b", " "}
  // gives {"b", "a"}.
  input->reference_asset_ids = NormalizeConfirmationStrings(
      Concatenated({&input->reference_asset_ids, &snapshot.reference_asset_ids}));
  input->reference_urls = NormalizeConfirmationStrings(
      Concatenated({&input->reference_urls, &snapshot.reference_urls}));
  input->reference_bindings =
      OrderedReferenceBindingUnion({input->reference_bindings, snapshot.reference_bindings});
}

std::vector<GenerationReferenceBinding> OrderedReferenceBindingUnion(
    const std::vector<std::vector<GenerationReferenceBinding>>& lists) {
  std::vector<GenerationReferenceBinding> kept;
  std::set<std::string, std::less<>> seen;
  for (const std::vector<GenerationReferenceBinding>& list : lists) {
    // The loop keeps the returned temporary vector alive and nothing else refers to it, so its
    // elements can be moved out below.
    for (GenerationReferenceBinding& b : CanonicalReferenceBindings(list)) {
      std::string key = b.kind;
      for (const std::string* member :
           {&b.document_id, &b.block_id, &b.asset_id, &b.label, &b.url}) {
        // The separator marks where one member ends. Without it, kind "ab" with an empty document
        // id and kind "a" with document id "b" would share a key, and the second binding would be
        // lost.
        key.push_back('\0');
        key += *member;
      }
      if (seen.insert(std::move(key)).second) kept.push_back(std::move(b));
    }
  }
  return kept;
}

Result<std::string> CanonicalJSON(const GenerationMessageInput& input) {
  return json::MarshalChecked(input);
}

Result<std::string> CanonicalJSON(const GenerationBatchInput& batch) {
  return json::MarshalChecked(batch);
}

}  // namespace pluvo::mcpservers::generationtools
