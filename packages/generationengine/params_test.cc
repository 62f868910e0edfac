/*
 * Table-driven tests for normalisation, translation and the comparable text of numbers. Small
 * builders make the routes: RouteWith wraps a single spec, while ComboRoute and TranslatedRoute
 * carry canonical defaults that the cases rely on without naming them. Failures are compared by
 * their full message, so a change of wording in params.cc breaks these tests too. Tests that need
 * a variant copy the route and alter the copy.
 */
#include "packages/generationengine/params.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/param_values.h"

namespace pluvo::generationengine {
namespace {

// Wraps any JSON literal as a parameter value; a braced list such as V({1, 2}) becomes a JSON
// array.
json::Value V(nlohmann::ordered_json tree) { return json::Value(std::move(tree)); }

// Overwrites the spec's name with "p" and calls the route "r", which is why the specs in the
// tables have no name and the expected errors speak of route "r" parameter "p".
ModelRoute RouteWith(ParamSpec spec) {
  spec.name = "p";
  return ModelRoute{.id = "r", .params = {std::move(spec)}};
}

// Runs one value at a time through a spec of each type, covering accepted spellings, refused JSON
// types, both number bounds and blank values.
TEST(NormalizeRouteParamsTest, ByType) {
  const ParamSpec number{.type = "number"};
  // The two bounds also show how limits are printed in errors: 1 without a fraction, 2.5 with one.
  const ParamSpec bounded{.type = "number", .min = 1, .max = 2.5};
  const ParamSpec select{.type = "select", .options = {{.value = "16:9"}, {.value = "9:16"}}};
  // The options are text while the case gives the real 5.0, so a match depends on 5.0 being
  // written as "5".
  const ParamSpec select_numbers{.type = "select", .options = {{.value = "5"}, {.value = "10"}}};
  const ParamSpec boolean{.type = "boolean"};
  const ParamSpec text{.type = "text"};
  const ParamSpec required_text{.type = "text", .required = true};
  // No such type exists, so values of this spec must come back untouched.
  const ParamSpec other{.type = "colour"};
  struct Case {
    const char* name;
    ParamSpec spec;
    json::Value given;
    json::Value want;  // null when error is set
    std::string error;
  };
  const std::vector<Case> cases = {
      {"number from padded text", number, V(" 12 "), V(12.0), ""},
      {"number from integer", number, V(7), V(7.0), ""},
      {"number from boolean", number, V(true), {}, R"(route "r" parameter "p": must be a number)"},
      {"number from non-number text",
       number,
       V("12px"),
       {},
       R"(route "r" parameter "p": must be a number)"},
      {"number text nan", number, V("nan"), {}, R"(route "r" parameter "p": must be a number)"},
      {"number below min", bounded, V(0.5), {}, R"(route "r" parameter "p": must be >= 1)"},
      {"number above max", bounded, V(3), {}, R"(route "r" parameter "p": must be <= 2.5)"},
      {"select given a number not listed",
       select,
       V(16),
       {},
       R"(route "r" parameter "p": must be one of 16:9, 9:16)"},
      {"select from padded text", select, V(" 9:16 "), V("9:16"), ""},
      {"select from the real 5.0", select_numbers, V(5.0), V("5"), ""},
      {"select from a boolean",
       select,
       V(false),
       {},
       R"(route "r" parameter "p": must be a string or number)"},
      {"boolean from padded Yes", boolean, V(" Yes "), V(true), ""},
      {"boolean from text 0", boolean, V("0"), V(false), ""},
      {"boolean from off", boolean, V("OFF"), V(false), ""},
      {"boolean from number 1", boolean, V(1), {}, R"(route "r" parameter "p": must be a boolean)"},
      {"text trimmed", text, V("  a b "), V("a b"), ""},
      {"text from number", text, V(3), {}, R"(route "r" parameter "p": must be a string)"},
      {"required blank", required_text, V("   "), {}, R"(route "r" parameter "p" is required)"},
      {"optional blank kept as given", text, V("   "), V("   "), ""},
      {"unknown type kept", other, V({1, 2}), V({1, 2}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra entry has no spec; it must survive normalisation unchanged beside "p".
    const Params given{{"p", c.given}, {"undeclared", V("x")}};
    Result<Params> out = NormalizeRouteParams(given, RouteWith(c.spec));
    // An empty error text marks a case that must succeed, and only then is want compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().Message(), c.error);
      continue;
    }
    PLUVO_ASSERT_OK(out);
    EXPECT_EQ(*out, (Params{{"p", c.want}, {"undeclared", V("x")}}));
  }
}

// Sets the two situations apart: an empty dictionary returns before the required check, while one
// with only an undeclared entry is checked and fails.
TEST(NormalizeRouteParamsTest, RequiredAbsentAndEmptyDictionary) {
  const ModelRoute route = RouteWith({.type = "text", .required = true});
  // Nothing given is left to request preparation, which fills defaults first.
  PLUVO_EXPECT_OK(NormalizeRouteParams({}, route));
  Result<Params> out = NormalizeRouteParams({{"other", V(1)}}, route);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), R"(route "r" parameter "p" is required)");
}

// The defaults pair 1024 with "sd", which the allowed list lacks, so a test can tell whether
// defaults alone were checked. The size default is a number but the list holds text, so matching
// needs the comparable form.
ModelRoute ComboRoute() {
  return ModelRoute{
      .id = "r",
      .params = {{.name = "size", .type = "select"}, {.name = "quality", .type = "select"}},
      .combos = {{.params = {"size", "quality"}, .allowed = {{"1024", "hd"}, {"512", "sd"}}}},
      .canonical_params = {{.id = "size", .default_value = V(1024)},
                           {.id = "quality", .default_value = V("sd")}},
  };
}

// Covers which values enter the tuple and when it is checked. Quality "hd" alone takes size 1024
// from the defaults and gives 1024|hd, which is allowed; size 512.0 with "hd" gives 512|hd, which
// is not.
TEST(NormalizeRouteParamsTest, Combos) {
  const ModelRoute route = ComboRoute();
  struct Case {
    const char* name;
    Params given;
    std::string error;
  };
  const std::vector<Case> cases = {
      // 1024|sd is not allowed, but defaults alone are never checked.
      {"both from defaults", {{"other", V(1)}}, ""},
      {"one changed makes the pair checked", {{"quality", V("hd")}}, ""},
      {"changed to a pair not allowed",
       {{"size", V(512.0)}, {"quality", V("hd")}},
       R"(route "r" parameter combo size+quality has no mapping for 512|hd)"},
      {"blank value takes the default", {{"size", V(" ")}, {"quality", V("hd")}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Successful cases are compared as well: their error message is expected to be empty.
    EXPECT_EQ(NormalizeRouteParams(c.given, route).error().Message(), c.error);
  }
  ModelRoute no_default = route;
  // Without defaults nothing can stand in for the quality that the request leaves out.
  no_default.canonical_params.clear();
  EXPECT_EQ(NormalizeRouteParams({{"size", V("1024")}}, no_default).error().Message(),
            R"(route "r" parameter combo size+quality is missing "quality")");
  ModelRoute list_default = route;
  // Index 1 is quality. A list counts as a value, so it is kept as a default, but it has no
  // comparable text and the combo fails.
  list_default.canonical_params[1].default_value = V({"hd"});
  EXPECT_EQ(NormalizeRouteParams({{"size", V("1024")}}, list_default).error().Message(),
            R"(route "r" parameter combo size+quality value for "quality" must be a string or )"
            R"(number)");
}

// Has one move with a value table, one that only renames and one without a target, plus a join
// whose target "mode" is also the target of a constant. The second constant has an empty target
// and must be skipped.
ModelRoute TranslatedRoute() {
  return ModelRoute{
      .id = "r",
      .canonical_params = {{.id = "duration", .default_value = V(5)},
                           {.id = "resolution", .default_value = V("720p")}},
      .translation = {
          .moves = {{.from = "size", .to = "aspect_ratio", .values = {{"16:9", "wide"}}},
                    {.from = "seed", .to = "vendor_seed"},
                    {.from = "style"}},
          .joins = {{.from = {"duration", "resolution"},
                     .to = "mode",
                     .table = {{"5|720p", "std-5"}, {"10|1080p", "pro-10"}}}},
          .consts = {{.to = "mode", .value = V("fixed")}, {.to = "", .value = V(1)}},
      }};
}

// Checks joins and moves, each mostly by itself, through the complete translation. In the first
// case 5.0 and " 720p " become the key "5|720p", so both sources vanish and "mode" holds "std-5".
TEST(TranslateRouteParamsTest, JoinsMovesAndConstants) {
  ModelRoute route = TranslatedRoute();
  // The constant for "mode" would otherwise overwrite the join results that the cases look for.
  route.translation.consts.clear();
  struct Case {
    const char* name;
    Params given;
    Params want;
  };
  const std::vector<Case> cases = {
      {"join from the request",
       {{"duration", V(5.0)}, {"resolution", V(" 720p ")}},
       {{"mode", V("std-5")}}},
      {"join partly from defaults", {{"resolution", V("720p")}}, {{"mode", V("std-5")}}},
      {"join from defaults alone does nothing", {{"x", V(1)}}, {{"x", V(1)}}},
      {"move maps a listed value", {{"size", V("16:9")}}, {{"aspect_ratio", V("wide")}}},
      {"move keeps an unlisted value", {{"size", V("4:3")}}, {{"aspect_ratio", V("4:3")}}},
      {"move with an empty table renames", {{"seed", V(42)}}, {{"vendor_seed", V(42)}}},
      {"move without a target keeps the name", {{"style", V("x")}}, {{"style", V("x")}}},
      {"blank source is not moved", {{"seed", V(" ")}}, {{"seed", V(" ")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(TranslateRouteParams(c.given, route), testsupport::IsOkAndHolds(c.want));
  }
  // Resolution comes from the default, so the key is "7|720p", which the table lacks.
  Result<Params> out = TranslateRouteParams({{"duration", V(7)}}, route);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(),
            R"(route "r" parameter join "mode" has no mapping for "7|720p")");
  // The check must report the very same text as the translation it stands for.
  EXPECT_EQ(ValidateRouteParamTranslation({{"duration", V(7)}}, route).Message(),
            out.error().Message());
}

// Shows that constants come last and need no request values.
TEST(TranslateRouteParamsTest, ConstantsOverwriteAndApplyToEmptyParams) {
  const ModelRoute route = TranslatedRoute();
  const Params given{{"duration", V(10)}, {"resolution", V("1080p")}};
  // The join first sets "mode" to "pro-10" and removes both sources; the constant then replaces it
  // with "fixed".
  EXPECT_THAT(TranslateRouteParams(given, route),
              testsupport::IsOkAndHolds(Params{{"mode", V("fixed")}}));
  // Both join sources come from defaults here, so the join does nothing and only the constant
  // remains.
  EXPECT_THAT(TranslateRouteParams({}, route),
              testsupport::IsOkAndHolds(Params{{"mode", V("fixed")}}));
  EXPECT_EQ(given.size(), 2u);  // the caller's dictionary is never changed
}

// Pins the spelling that combos, joins and value tables match on: whole reals lose their fraction,
// exponents are never used, and non-text, non-number values have none.
TEST(ParamValuesTest, ComparableTextOfNumbers) {
  struct Case {
    json::Value value;
    std::optional<std::string> text;
  };
  // 0.000001 and 1e21 are the values a general format would write with an exponent. 1e21 also lies
  // beyond int64_t, and the largest uint64_t must keep all its digits, which a double could not
  // hold.
  const std::vector<Case> cases = {
      {V(2.5), "2.5"},
      {V(3), "3"},
      {V(3.0), "3"},
      {V(-2.0), "-2"},
      {V(0.000001), "0.000001"},
      {V(1e21), "1000000000000000000000"},
      {V(18446744073709551615u), "18446744073709551615"},
      {V(" x "), "x"},
      {V(true), std::nullopt},
      {V({1}), std::nullopt},
      {json::Value(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.is_null() ? "null" : c.value.get().dump());
    EXPECT_EQ(ComparableParamText(c.value), c.text);
  }
}

}  // namespace
}  // namespace pluvo::generationengine
