// The parameter declarations of a route: the user-facing specs with their options, groups
// and allowed combinations, the vendor-neutral canonical parameters with their defaults,
// and the translation from route names and values to the vendor's.
//
//   ParamSpec size{.name = "size", .type = "select", .options = {{.value = "16:9"}}};
//   ParamMove move{.from = "size", .to = "aspect_ratio"};
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/generationengine/vocabulary.h"

namespace pluvo::generationengine {

inline constexpr std::string_view kParamTypeText = "text";
inline constexpr std::string_view kParamTypeNumber = "number";
inline constexpr std::string_view kParamTypeSelect = "select";
inline constexpr std::string_view kParamTypeBoolean = "boolean";

struct ParamOption {
  std::string label;
  Translations label_translations;
  std::string value;  // what the request carries
  // Choosing this value forbids reference URLs.
  bool requires_no_reference_urls = false;

  bool operator==(const ParamOption&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("label", &ParamOption::label),
      json::Field("labelTranslations", &ParamOption::label_translations, json::kOmitEmpty),
      json::Field("value", &ParamOption::value),
      json::Field("requiresNoReferenceUrls", &ParamOption::requires_no_reference_urls,
                  json::kOmitEmpty));
};

// One user-facing parameter of a route.
struct ParamSpec {
  Translations label_translations;
  Translations help_translations;
  std::string name;
  std::string label;
  std::string type;  // "text", "number", "select" or "boolean"
  std::string group;
  std::string menu;
  json::Value default_value;  // filled in when the request does not name the parameter
  std::vector<ParamOption> options;
  bool required = false;
  std::optional<double> min;
  std::optional<double> max;
  std::string help;

  bool operator==(const ParamSpec&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("labelTranslations", &ParamSpec::label_translations, json::kOmitEmpty),
      json::Field("helpTranslations", &ParamSpec::help_translations, json::kOmitEmpty),
      json::Field("name", &ParamSpec::name), json::Field("label", &ParamSpec::label),
      json::Field("type", &ParamSpec::type),
      json::Field("group", &ParamSpec::group, json::kOmitEmpty),
      json::Field("menu", &ParamSpec::menu, json::kOmitEmpty),
      json::Field("default", &ParamSpec::default_value, json::kOmitEmpty),
      json::Field("options", &ParamSpec::options, json::kOmitEmpty),
      json::Field("required", &ParamSpec::required, json::kOmitEmpty),
      json::Field("min", &ParamSpec::min, json::kOmitEmpty),
      json::Field("max", &ParamSpec::max, json::kOmitEmpty),
      json::Field("help", &ParamSpec::help, json::kOmitEmpty));
};

// Presentation: the parameters shown together, in display order.
struct RouteParamGroup {
  Translations label_translations;
  Translations help_translations;
  std::string id;
  std::string label;
  std::vector<std::string> params;

  bool operator==(const RouteParamGroup&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("labelTranslations", &RouteParamGroup::label_translations, json::kOmitEmpty),
      json::Field("helpTranslations", &RouteParamGroup::help_translations, json::kOmitEmpty),
      json::Field("id", &RouteParamGroup::id), json::Field("label", &RouteParamGroup::label),
      json::Field("params", &RouteParamGroup::params));
};

// The values several parameters may take together: each allowed tuple lists one comparable
// text per name, in the order of params.
struct ParamCombo {
  std::vector<std::string> params;
  std::vector<std::vector<std::string>> allowed;
  std::map<std::string, std::string> outputs;  // carried to clients only

  bool operator==(const ParamCombo&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("params", &ParamCombo::params), json::Field("allowed", &ParamCombo::allowed),
      json::Field("outputs", &ParamCombo::outputs, json::kOmitEmpty));
};

// A vendor-neutral parameter of a route; its default is what combination, join and
// reference checks fall back on.
struct RouteParam {
  ParamID id;
  json::Value default_value;
  std::vector<ParamOption> options;
  std::optional<double> min;
  std::optional<double> max;
  std::string help;

  bool operator==(const RouteParam&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("ID", &RouteParam::id), json::Field("Default", &RouteParam::default_value),
      json::Field("Options", &RouteParam::options), json::Field("Min", &RouteParam::min),
      json::Field("Max", &RouteParam::max), json::Field("Help", &RouteParam::help));
};

// Renames one parameter and maps its comparable values.
struct ParamMove {
  ParamID from;
  std::string to;  // empty: keep the name
  std::map<std::string, std::string> values;

  bool operator==(const ParamMove&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("From", &ParamMove::from), json::Field("To", &ParamMove::to),
                      json::Field("Values", &ParamMove::values));
};

// Joins several parameters into one vendor parameter; table keys are the comparable values
// of from joined with "|".
struct ParamJoin {
  std::vector<ParamID> from;
  std::string to;
  std::map<std::string, std::string> table;

  bool operator==(const ParamJoin&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("From", &ParamJoin::from), json::Field("To", &ParamJoin::to),
                      json::Field("Table", &ParamJoin::table));
};

// A vendor parameter that is always sent.
struct VendorConst {
  std::string to;
  json::Value value;

  bool operator==(const VendorConst&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("To", &VendorConst::to),
                                                      json::Field("Value", &VendorConst::value));
};

struct ParamTranslation {
  std::vector<ParamMove> moves;
  std::vector<ParamJoin> joins;
  std::vector<VendorConst> consts;

  bool operator==(const ParamTranslation&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("Moves", &ParamTranslation::moves),
                      json::Field("Joins", &ParamTranslation::joins),
                      json::Field("Consts", &ParamTranslation::consts));
};

}  // namespace pluvo::generationengine
