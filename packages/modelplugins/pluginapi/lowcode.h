// Low-code pages: a settings page a plug-in describes in data (sections of standard blocks,
// collections of typed records, texts for its runtime resources) for the client to draw.
// A management form field of kind "collection" reuses LowCodeCollection.
//
//   LowCodePage page;
//   PLUVO_TRY(json::UnmarshalComplete(text, &page));
//   PLUVO_TRY(page.Validate());
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/modelplugins/pluginapi/localized_text.h"

namespace pluvo::modelplugins::pluginapi {

// 1 to 100 bytes, no outer white space, none of . : / \ NUL, and not a name that would
// reach an object prototype in the client.
bool IsLowCodeName(std::string_view name);

// A section draws by block name; the tests accept "configuration", "records", "models" and
// "queues" and refuse "charts" or a second "models".
struct LowCodeSection {
  std::string id;
  LocalizedText title;
  std::vector<std::string> blocks;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &LowCodeSection::id), json::Field("title", &LowCodeSection::title),
      json::Field("blocks", &LowCodeSection::blocks));
};

// The two optional labels may stay empty, but a label that is present has to be complete: a
// stopped_label with just "en" makes the page invalid.
struct LowCodeResource {
  LocalizedText name;
  LocalizedText description;
  LocalizedText documentation_label;
  LocalizedText stopped_label;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &LowCodeResource::name),
      json::Field("description", &LowCodeResource::description),
      json::Field("documentationLabel", &LowCodeResource::documentation_label, json::kOmitEmpty),
      json::Field("stoppedLabel", &LowCodeResource::stopped_label, json::kOmitEmpty));
};

struct LowCodeOption {
  std::string value;
  LocalizedText label;
  bool required = false;  // a "choices" value must include this option

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("value", &LowCodeOption::value), json::Field("label", &LowCodeOption::label),
      json::Field("required", &LowCodeOption::required, json::kOmitEmpty));
};

// Ties a field to the value of another one; field has to name a field of the collection, or the
// page is refused.
struct LowCodeCondition {
  std::string field;
  // Raw JSON, because the value to compare with follows the kind of the other field, as "local" in
  // quotes does for a select. Left unset, it fails validation.
  json::Raw equals;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("field", &LowCodeCondition::field),
                      json::Field("equals", &LowCodeCondition::equals));
};

// One struct serves all kinds, so which members make sense depends on kind: a select without
// options is refused, and so is a text field that has some.
struct LowCodeField {
  std::string name;
  std::string kind;  // text, url, secret, number, boolean, select, choices
  LocalizedText label;
  LocalizedText help;
  LocalizedText placeholder;
  bool required = false;
  bool read_only = false;
  bool advanced = false;
  // Kept as raw JSON since its type follows kind: a number field takes 8188 but not "8" in quotes,
  // and a secret may carry the empty text but no real value.
  json::Raw default_value;
  // Optional, so that a missing bound differs from a bound of 0: with min 1, a max of 0 is a real
  // bound below the minimum and is refused.
  std::optional<double> min;
  std::optional<double> max;
  // Names a field of the collection; a name that matches none is refused.
  std::string max_field;
  // 0 stands for no declared length and is left out of the JSON; 8193 is already too long.
  int64_t max_length = 0;
  bool integer = false;
  std::vector<LowCodeOption> options;
  std::optional<LowCodeCondition> visible_when;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &LowCodeField::name), json::Field("kind", &LowCodeField::kind),
      json::Field("label", &LowCodeField::label),
      json::Field("help", &LowCodeField::help, json::kOmitEmpty),
      json::Field("placeholder", &LowCodeField::placeholder, json::kOmitEmpty),
      json::Field("required", &LowCodeField::required, json::kOmitEmpty),
      json::Field("readOnly", &LowCodeField::read_only, json::kOmitEmpty),
      json::Field("advanced", &LowCodeField::advanced, json::kOmitEmpty),
      json::Field("default", &LowCodeField::default_value, json::kOmitEmpty),
      json::Field("min", &LowCodeField::min, json::kOmitEmpty),
      json::Field("max", &LowCodeField::max, json::kOmitEmpty),
      json::Field("maxField", &LowCodeField::max_field, json::kOmitEmpty),
      json::Field("maxLength", &LowCodeField::max_length, json::kOmitEmpty),
      json::Field("integer", &LowCodeField::integer, json::kOmitEmpty),
      json::Field("options", &LowCodeField::options, json::kOmitEmpty),
      json::Field("visibleWhen", &LowCodeField::visible_when, json::kOmitEmpty));
};

// title_field has to name one of the fields, while unique_field may be empty but must match a
// field once it is set.
struct LowCodeCollection {
  std::string name;
  LocalizedText title;
  LocalizedText item_label;
  std::string title_field;
  int64_t min_items = 0;
  // Has to be set, because the default of 0 is refused; a max_items of 2 under a min_items of 3 is
  // refused as well.
  int64_t max_items = 0;
  std::string unique_field;
  // Field names are unique within their collection only, so two collections may both have a
  // "port".
  std::vector<LowCodeField> fields;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &LowCodeCollection::name),
      json::Field("title", &LowCodeCollection::title),
      json::Field("itemLabel", &LowCodeCollection::item_label),
      json::Field("titleField", &LowCodeCollection::title_field),
      json::Field("minItems", &LowCodeCollection::min_items),
      json::Field("maxItems", &LowCodeCollection::max_items),
      json::Field("uniqueField", &LowCodeCollection::unique_field, json::kOmitEmpty),
      json::Field("fields", &LowCodeCollection::fields));
};

// Decoding checks the shape and refuses unknown members, while limits and references between
// members wait for Validate, so a decoded page isn't yet a valid one.
struct LowCodePage {
  int64_t api_version = 0;
  std::vector<LowCodeSection> sections;
  std::vector<LowCodeCollection> collections;
  std::map<std::string, LowCodeResource> resources;  // by runtime resource id

  // The message of the returned error is empty on success. Collection forms in management
  // declarations go through this check too, so a stricter page rule also refuses more of those.
  Error Validate() const;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("apiVersion", &LowCodePage::api_version),
                      json::Field("sections", &LowCodePage::sections),
                      json::Field("collections", &LowCodePage::collections, json::kOmitEmpty),
                      json::Field("resources", &LowCodePage::resources, json::kOmitEmpty));
};

}  // namespace pluvo::modelplugins::pluginapi
