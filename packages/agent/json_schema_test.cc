/*
 * Runs tables of schemas through `Compile` and `Accepts`, one table for verdicts on instances and
 * one for the exact text of compile errors. In the first, a schema must compile before its
 * instance is judged. In the second, compilation itself must fail, so no instance is needed. Each
 * row runs under a trace that names its schema, because the assertions are shared by the whole
 * loop and would not tell which row broke.
 */
#include "packages/agent/json_schema.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent::internal {
namespace {

// Several rows differ in one detail to pin a rule. The instance 1 fails `oneOf` over number and
// integer because both branches match, yet passes `anyOf` over the same pair. `2.0` counts as an
// integer since its value is whole. With `prefixItems`, `items` governs just the elements after
// the prefix, so `["a",1,2]` passes and `["a","b"]` fails at index 1. In the reference rows, `~0`
// stands for `~` and `%25` for `%`, so `#/$defs/c%25d` finds the key `c%d`.
TEST(AgentJSONSchema, KeywordsAcceptAndRefuseInstances) {
  struct Case {
    std::string schema;
    std::string instance;
    bool accepted;
  };
  const Case cases[] = {
      {"true", R"({"any":1})", true},
      {"false", "1", false},
      {R"({"type":["string","null"]})", "null", true},
      {R"({"type":["string","null"]})", "1", false},
      {R"({"type":"integer"})", "2.0", true},
      {R"({"type":"integer"})", "2.5", false},
      {R"({"type":"number","exclusiveMinimum":0,"multipleOf":0.5})", "1.5", true},
      {R"({"type":"number","exclusiveMinimum":0})", "0", false},
      {R"({"multipleOf":3})", "10", false},
      {R"({"const":{"a":[1,2]}})", R"({"a":[1,2]})", true},
      {R"({"enum":["a",1]})", "\"b\"", false},
      {R"({"minLength":2})", "\"\xe4\xb8\xad\"", false},  // one character, three bytes
      {R"({"maxLength":1})", "\"\xe4\xb8\xad\"", true},
      {R"({"pattern":"b"})", "\"abc\"", true},  // patterns are unanchored
      {R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})",
       R"({"x-a":"s"})", true},
      {R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})",
       R"({"y":"s"})", false},
      {R"({"propertyNames":{"maxLength":2}})", R"({"abc":1})", false},
      {R"({"minProperties":1})", "{}", false},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", false},
      {R"({"prefixItems":[{"type":"string"}],"items":{"type":"number"}})", R"(["a",1,2])", true},
      {R"({"prefixItems":[{"type":"string"}],"items":{"type":"number"}})", R"(["a","b"])", false},
      {R"({"items":[{"type":"string"}],"additionalItems":false})", R"(["a",1])", false},
      {R"({"contains":{"const":3},"maxItems":3})", "[1,3]", true},
      {R"({"contains":{"const":3}})", "[1,2]", false},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "1", false},
      {R"({"anyOf":[{"type":"number"},{"type":"integer"}]})", "1", true},
      {R"({"allOf":[{"minimum":1},{"maximum":2}]})", "3", false},
      {R"({"not":{"type":"null"}})", "null", false},
      {R"({"if":{"properties":{"k":{"const":"a"}}},"then":{"required":["a"]},"else":{"required":["b"]}})",
       R"({"k":"b","b":1})", true},
      {R"({"if":{"properties":{"k":{"const":"a"}}},"then":{"required":["a"]}})", R"({"k":"a"})",
       false},
      // A tree through a reference to the root.
      {R"({"type":"object","properties":{"kids":{"type":"array","items":{"$ref":"#"}}},"additionalProperties":false})",
       R"({"kids":[{"kids":[]},{"kids":[{}]}]})", true},
      {R"({"type":"object","properties":{"kids":{"type":"array","items":{"$ref":"#"}}},"additionalProperties":false})",
       R"({"kids":[{"kids":[{"x":1}]}]})", false},
      {R"({"$defs":{"a~b":{"type":"string"},"c%d":{"type":"number"}},"anyOf":[{"$ref":"#/$defs/a~0b"},{"$ref":"#/$defs/c%25d"}]})",
       "1", true},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}],"not":{"$ref":"#/anyOf/1"}})", "\"s\"",
       true},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}],"not":{"$ref":"#/anyOf/1"}})", "null",
       false},
      {R"({"format":"email","x-unknown":{"type":5}})", "\"not checked\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema + " with " + c.instance);
    Result<JSONSchema> schema = JSONSchema::Compile(c.schema);
    // Stops the test at the first schema that does not compile, as there would be no value to
    // dereference below; a wrong verdict still lets later rows run.
    ASSERT_TRUE(schema.ok()) << schema.error().Message();
    EXPECT_EQ(schema->Accepts(c.instance), c.accepted);
  }
}

// A message about a keyword starts with the pointer to it, and the root is written as `/`. The
// last row has two references that lead just to each other, so resolution would never end at a
// schema. The recursive `#` in the table above is usable because each step goes one level deeper
// into the instance.
TEST(AgentJSONSchema, UnusableSchemasSayWhy) {
  struct Case {
    std::string schema;
    std::string error;
  };
  const Case cases[] = {
      {"1", "/ a schema must be an object or a boolean"},
      {R"({"properties":{"a":3}})", "/properties/a a schema must be an object or a boolean"},
      {R"({"required":"a"})", "/required must be an array of strings"},
      {R"({"minLength":-1})", "/minLength must be a non-negative integer"},
      {R"({"pattern":"("})", "/pattern holds an invalid pattern \"(\""},
      {R"({"anyOf":[]})", "/anyOf must be a non-empty array of schemas"},
      {R"({"$ref":"other.json#/a"})", "reference \"other.json#/a\" is not inside the schema"},
      {R"({"$ref":"#/$defs/a/0"})", "reference \"#/$defs/a/0\" points at nothing"},
      {R"({"$ref":"#/required/0","required":["a"]})",
       "reference \"#/required/0\" does not point at a schema"},
      {R"({"$defs":{},"$ref":"#/$defs/%zz"})", "invalid escape in reference \"%zz\""},
      {R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}}})",
       "reference \"#/$defs/a\" never reaches a schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    Result<JSONSchema> schema = JSONSchema::Compile(c.schema);
    ASSERT_FALSE(schema.ok());
    EXPECT_EQ(schema.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace pluvo::agent::internal
