/*
 * Folds both input forms of a flow value into one list of items and checks that list against a
 * port type. Values() is the single place where the forms meet; the text, the validation and the
 * written JSON all start from it. Reading keeps the fields as they came, so the folding happens on
 * use.
 */
#include "services/server/internal/service/workflow/flow_values.h"

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::service::workflow {
namespace {

// The JSON a value is read from: the items and the single fields of the older form.
struct FlowRunInputFields {
  // Optional, so that an absent or null list falls back to the single fields while an empty list
  // does not.
  std::optional<std::vector<FlowValueItem>> items;
  std::string asset_id;
  std::string text;
  std::string url;

  using F = FlowRunInputFields;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("items", &F::items), json::Field("assetId", &F::asset_id),
                      json::Field("text", &F::text), json::Field("url", &F::url));
};

// The items of the written form, always a list.
struct FlowRunInputItems {
  std::vector<FlowValueItem> items;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("items", &FlowRunInputItems::items));
};

// Expects trimmed fields, since a lone space would count as content. Types other than "text" share
// the media rule, and an item with all fields empty fits neither.
bool FitsType(const FlowValueItem& item, std::string_view type) {
  bool media = !item.asset_id.empty() || !item.url.empty();
  if (type == "text") return !item.text.empty() && !media;
  return media && item.text.empty();
}

}  // namespace

std::vector<FlowValueItem> FlowRunInputValue::Values() const {
  if (items.has_value()) return *items;
  if (asset_id.empty() && url.empty() && text.empty()) return {};
  // An asset id and a URL given together become one item, not two.
  return {FlowValueItem{.asset_id = asset_id, .url = url, .text = text}};
}

std::string FlowRunInputValue::TextValue() const {
  std::vector<std::string> texts;
  for (const FlowValueItem& item : Values()) {
    std::string text = strings::TrimSpaceCopy(item.text);
    // Media items have no text and drop out here with the blank ones, so they leave no empty lines
    // in the result.
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return strings::JoinStrings(texts, "\n");
}

Result<std::vector<FlowValueItem>> ValidateFlowValue(const FlowInput& port,
                                                     const FlowRunInputValue& value) {
  std::vector<FlowValueItem> items = value.Values();
  // Only an empty list counts as missing. A text of " " still makes one item, which then fails the
  // type check, even on an optional port.
  if (port.required && items.empty()) {
    return Errorf("%w: input %q is required", ErrInvalidFlowRunInput, port.key);
  }
  // Trims the local copy, so the caller's value keeps its spaces. One misfit refuses the whole
  // list.
  for (FlowValueItem& item : items) {
    item.asset_id = strings::TrimSpaceCopy(item.asset_id);
    item.url = strings::TrimSpaceCopy(item.url);
    item.text = strings::TrimSpaceCopy(item.text);
    if (!FitsType(item, port.type)) {
      return Errorf("%w: input %q expects %s items", ErrInvalidFlowRunInput, port.key, port.type);
    }
  }
  return items;
}

}  // namespace pluvo::service::workflow

namespace pluvo::json {

using service::workflow::FlowRunInputFields;
using service::workflow::FlowRunInputItems;
using service::workflow::FlowRunInputValue;

void Codec<FlowRunInputValue>::Write(Writer& w, const FlowRunInputValue& v) {
  internal::Encode(w, FlowRunInputItems{.items = v.Values()}, 0);
}

void Codec<FlowRunInputValue>::Read(Reader& r, FlowRunInputValue* v) {
  FlowRunInputFields fields;
  internal::Decode(r, &fields);
  *v = FlowRunInputValue{.items = std::move(fields.items),
                         .asset_id = std::move(fields.asset_id),
                         .text = std::move(fields.text),
                         .url = std::move(fields.url)};
}

}  // namespace pluvo::json
