/*
 * Checks a low-code page description from the outside in: page limits, resource texts, sections
 * with their blocks, then collections with their fields. The first broken rule ends the check with
 * an error. Names must be unique within their own scope, which is tracked by sets filled along the
 * way. A collection's field names are gathered completely before references between fields are
 * resolved, so that order has to stay.
 */
#include "packages/modelplugins/pluginapi/lowcode.h"

#include <nlohmann/json.hpp>
#include <set>

#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

constexpr size_t kMaxNameBytes = 100;
constexpr size_t kMaxSections = 8;
constexpr size_t kMaxCollections = 8;
constexpr size_t kMaxPageResources = 16;
constexpr size_t kMaxBlocks = 6;
constexpr int64_t kMaxCollectionItems = 128;
constexpr size_t kMaxFields = 32;
constexpr size_t kMaxOptions = 64;
constexpr int64_t kMaxFieldLength = 8192;

bool OneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (value == word) return true;
  }
  return false;
}

bool IsBlock(std::string_view block) {
  return OneOf(block, {"account", "configuration", "models", "queues", "resources", "records"});
}

bool IsFieldKind(std::string_view kind) {
  return OneOf(kind, {"text", "url", "secret", "number", "boolean", "select", "choices"});
}

bool IsSelectionKind(std::string_view kind) { return kind == "select" || kind == "choices"; }

bool CompleteLowCodeLabel(const LocalizedText& text) { return Complete(text, kMaxLabelBytes); }

// Empty optional texts pass; filled ones must be complete.
bool EmptyOrCompleteLowCodeText(const LocalizedText& text) {
  return text.empty() || CompleteLowCodeLabel(text);
}

// Expects a non-empty default, which the caller makes sure of, and compares its JSON type with the
// field kind. For a number field, 5 fits and "5" in quotes does not.
bool DefaultFits(const LowCodeField& field) {
  Result<json::Value> parsed = json::Parse(field.default_value.text());
  if (!parsed.ok()) return false;
  const nlohmann::ordered_json& value = parsed->get();
  if (field.kind == "number") return value.is_number();
  if (field.kind == "boolean") return value.is_boolean();
  // Only the empty string is accepted, so a page cannot carry a secret's value as its default.
  if (field.kind == "secret")
    return value.is_string() && value.get_ref<const std::string&>().empty();
  if (field.kind == "choices") {
    if (!value.is_array() || value.size() > kMaxOptions) return false;
    for (const auto& element : value) {
      if (!element.is_string()) return false;
    }
    return true;
  }
  return value.is_string();  // text, url, select
}

// Adds the field's name to the caller's set, which serves both to find duplicates and, later, to
// resolve references to fields.
Error ValidateField(const LowCodeField& field, std::set<std::string>& names) {
  // The bounds are compared only when both are set, and equal bounds pass. The kind is settled
  // here, before the default is judged by it.
  if (!IsLowCodeName(field.name) || !names.insert(field.name).second ||
      !CompleteLowCodeLabel(field.label) || !IsFieldKind(field.kind) ||
      field.options.size() > kMaxOptions || field.max_length > kMaxFieldLength ||
      (field.min && field.max && *field.max < *field.min)) {
    return Error("invalid low-code field");
  }
  if (!field.default_value.empty() && !DefaultFits(field)) {
    return Error("invalid low-code field default");
  }
  std::set<std::string_view> values;
  for (const LowCodeOption& option : field.options) {
    if (option.value.empty() || !values.insert(option.value).second ||
        !CompleteLowCodeLabel(option.label)) {
      return Error("invalid low-code option");
    }
  }
  // Equal truth values are the two bad cases: a select or choices field without options, and any
  // other kind with them. A text field without options gives true and false, and passes.
  if (field.options.empty() == IsSelectionKind(field.kind)) {
    return Error("low-code selection requires options");
  }
  return Error();
}

Error ValidateCollection(const LowCodeCollection& collection) {
  // The item limits must satisfy 0 <= min <= max and 1 <= max <= 128, so 0 to 1 passes and 3 to 2
  // fails.
  if (!CompleteLowCodeLabel(collection.title) || !CompleteLowCodeLabel(collection.item_label) ||
      collection.min_items < 0 || collection.max_items < 1 ||
      collection.max_items > kMaxCollectionItems || collection.max_items < collection.min_items ||
      collection.fields.empty() || collection.fields.size() > kMaxFields) {
    return Error("invalid low-code collection");
  }
  std::set<std::string> names;
  for (const LowCodeField& field : collection.fields) PLUVO_TRY(ValidateField(field, names));
  // The title field is required: an empty title_field fails too, as no accepted field name is
  // empty. The unique field may be left out.
  if (!names.contains(collection.title_field) ||
      (!collection.unique_field.empty() && !names.contains(collection.unique_field))) {
    return Error("unknown low-code collection field");
  }
  // A second pass, because a field may refer to one listed after it. A visibility condition also
  // needs at least one value to compare with.
  for (const LowCodeField& field : collection.fields) {
    if ((!field.max_field.empty() && !names.contains(field.max_field)) ||
        (field.visible_when &&
         (!names.contains(field.visible_when->field) || field.visible_when->equals.empty()))) {
      return Error("unknown low-code field dependency");
    }
  }
  return Error();
}

}  // namespace

bool IsLowCodeName(std::string_view name) {
  // Blanks inside a name are accepted, those at its ends are not: "a b" passes, " a" fails.
  if (name.empty() || name.size() > kMaxNameBytes || strings::TrimSpace(name) != name) return false;
  if (name.find_first_of(std::string_view(".:/\\\0", 5)) != std::string_view::npos) return false;
  // These words have a special meaning as property names of JavaScript objects.
  return !OneOf(name, {"__proto__", "constructor", "prototype"});
}

Error LowCodePage::Validate() const {
  if (api_version != 1 || sections.empty() || sections.size() > kMaxSections ||
      collections.size() > kMaxCollections || resources.size() > kMaxPageResources) {
    return Error("invalid low-code page");
  }
  // The map key is the resource's id and follows the same name rules as sections and collections.
  for (const auto& [id, resource] : resources) {
    if (!IsLowCodeName(id) || !CompleteLowCodeLabel(resource.name) ||
        !CompleteLowCodeLabel(resource.description) ||
        !EmptyOrCompleteLowCodeText(resource.documentation_label) ||
        !EmptyOrCompleteLowCodeText(resource.stopped_label)) {
      return Error("invalid low-code resource presentation");
    }
  }
  std::set<std::string_view> section_ids;
  for (const LowCodeSection& section : sections) {
    if (!IsLowCodeName(section.id) || !section_ids.insert(section.id).second ||
        !CompleteLowCodeLabel(section.title) || section.blocks.empty() ||
        section.blocks.size() > kMaxBlocks) {
      return Error("invalid low-code section");
    }
    // A block may appear once per section, but different sections may show the same one.
    std::set<std::string_view> blocks;
    for (const std::string& block : section.blocks) {
      if (!IsBlock(block) || !blocks.insert(block).second) return Error("invalid low-code block");
    }
  }
  std::set<std::string_view> collection_names;
  for (const LowCodeCollection& collection : collections) {
    if (!IsLowCodeName(collection.name) || !collection_names.insert(collection.name).second) {
      return Error("invalid low-code collection");
    }
    // The name was checked above, since uniqueness needs the whole page; the rest depends on the
    // collection alone.
    PLUVO_TRY(ValidateCollection(collection));
  }
  return Error();
}

}  // namespace pluvo::modelplugins::pluginapi
