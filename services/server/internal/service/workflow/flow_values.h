// The values that flow through workflows: lists of items, each an asset, a URL or a text,
// with the older one-item form folded in and the rule that says whether a value fits a
// port type.
//
//   FlowRunInputValue value{.text = "hello"};
//   json::Marshal(value);   // {"items":[{"text":"hello"}]}
//   PLUVO_ASSIGN_OR_RETURN(auto items, ValidateFlowValue(input, value));
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/service/workflow/flow_contract.h"

namespace pluvo::service::workflow {

inline const Error ErrInvalidFlowRunInput =
    Sentinel("invalid flow run input", ErrorKind::kInvalidInput);

// Media (an asset id or a URL) or a text; ValidateFlowValue refuses an item with both.
struct FlowValueItem {
  std::string asset_id;
  std::string url;
  std::string text;

  bool operator==(const FlowValueItem&) const = default;

  using I = FlowValueItem;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assetId", &I::asset_id, json::kOmitEmpty),
                      json::Field("url", &I::url, json::kOmitEmpty),
                      json::Field("text", &I::text, json::kOmitEmpty));
};

// The value of one flow input or constant. It reads the single fields of the older form
// beside items and is always written as {"items": [...]}.
struct FlowRunInputValue {
  std::optional<std::vector<FlowValueItem>> items;  // present, also empty, wins over the rest
  std::string asset_id;
  std::string text;
  std::string url;

  // items when present, else one item of the single fields when any is set, else none.
  std::vector<FlowValueItem> Values() const;
  // The trimmed non-blank texts of Values() joined with line feeds.
  std::string TextValue() const;
};

// The items of value when they fit port (its key, required flag and type), each field
// trimmed; ErrInvalidFlowRunInput naming the key otherwise.
[[nodiscard]] Result<std::vector<FlowValueItem>> ValidateFlowValue(const FlowInput& port,
                                                                   const FlowRunInputValue& value);

}  // namespace pluvo::service::workflow

namespace pluvo::json {

template <>
struct Codec<service::workflow::FlowRunInputValue> {
  static void Write(Writer& w, const service::workflow::FlowRunInputValue& v);
  static void Read(Reader& r, service::workflow::FlowRunInputValue* v);
};

}  // namespace pluvo::json
