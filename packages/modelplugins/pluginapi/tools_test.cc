/*
 * Tests the declarations of agent tools and of tool schemas, the check of call arguments, and the
 * JSON form of a schema. Small builders make valid values; most tests then run a table whose rows
 * each change or supply one value and name the error text expected, with an empty text for
 * success. Texts are compared whole, so new wording, or a new order of checks that lets another
 * error win, makes rows fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/modelplugins/pluginapi/agent_tools.h"
#include "packages/modelplugins/pluginapi/tool_schema.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

// Fills both languages with different, non-empty texts, so a row can erase "zh-CN" and leave the
// rest of the declaration as it was.
LocalizedText ToolText(const std::string& en) { return {{"en", en}, {"zh-CN", "中文" + en}}; }

ToolSchema Object(std::map<std::string, ToolSchema> properties = {},
                  std::vector<std::string> required = {}) {
  // Members not named here keep their defaults, so additional_properties is false and the object
  // accepts declared members only.
  return {.type = "object", .properties = std::move(properties), .required = std::move(required)};
}

// The one input property, "query", is also required. Rows rely on this: one adds "query" to
// required a second time, others name it in a confirmation field.
AgentTool Tool(std::string id = "search") {
  return {.id = std::move(id),
          .title = ToolText("Search"),
          .description = ToolText("Searches"),
          .scope = "project",
          .input = Object({{"query", {.type = "string"}}}, {"query"}),
          .timeout_seconds = 60};
}

// The server starts with one argument, "--stdio". Rows about runtime actions must clear it unless
// the argument is what they test.
AgentMCPServer Server(std::string id = "files") {
  return {.id = std::move(id), .scope = "both", .args = {"--stdio"}, .timeout_seconds = 30};
}

// The valid starting point: one tool, with no servers, host services, runtime or management, so
// rows add what they need.
AgentToolsContribution Tools() { return {.service = "agent-tools@1", .tools = {Tool()}}; }

// levels schemas along one chain of object properties.
ToolSchema Nested(int levels) {
  // The innermost object counts as level 1 and each round wraps it once more. Nested(9) puts it at
  // depth 8, the last one Validate accepts; Nested(10) puts it at depth 9.
  ToolSchema schema = Object();
  for (int i = 1; i < levels; ++i) schema = Object({{"p", schema}});
  return schema;
}

TEST(AgentToolsTest, Declarations) {
  // change edits a fresh valid contribution in place, and error is the full message expected
  // afterwards.
  struct Case {
    const char* name;
    std::function<void(AgentToolsContribution&)> change;
    std::string error;
  };
  // Shared by the rows that capture by reference. They assign it to the contribution first and
  // edit that copy, so one row's change cannot reach another.
  const ToolRuntimeResources runtime{.catalog_path = "runtime/catalog",
                                     .project_ids = {"comfy.local"}};
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"one MCP server and no tool",
       [](auto& t) {
         // Without tools, the single server is all that is left to make the declaration count as
         // non-empty.
         t.tools.clear();
         t.mcp = {Server()};
       },
       ""},
      {"neither tools nor servers", [](auto& t) { t.tools.clear(); },
       "invalid Agent tools declaration"},
      {"other service", [](auto& t) { t.service = "agent-tools@2"; },
       "invalid Agent tools declaration"},
      {"timeout 0", [](auto& t) { t.tools[0].timeout_seconds = 0; }, "invalid Agent tool"},
      {"timeout 3601", [](auto& t) { t.tools[0].timeout_seconds = 3601; }, "invalid Agent tool"},
      {"timeout 3600", [](auto& t) { t.tools[0].timeout_seconds = 3600; }, ""},
      {"repeated tool id", [](auto& t) { t.tools.push_back(Tool()); }, "invalid Agent tool"},
      {"tool id with a hyphen", [](auto& t) { t.tools[0].id = "web-search"; },
       "invalid Agent tool"},
      {"title without Chinese", [](auto& t) { t.tools[0].title.erase("zh-CN"); },
       "invalid Agent tool"},
      {"input not an object", [](auto& t) { t.tools[0].input = {.type = "string"}; },
       "tool input must be an object"},
      {"input schema error passed through",
       [](auto& t) { t.tools[0].input.required.push_back("query"); },
       "invalid required tool property"},
      {"repeated host service",
       [](auto& t) {
         t.host_services = {"connection-store@1", "connection-store@1"};
       },
       "invalid tool host service"},
      {"host service with leading zero", [](auto& t) { t.host_services = {"plugin-rpc@01"}; },
       "invalid tool host service"},
      {"read-only tool with confirmation",
       [](auto& t) {
         // The tool is marked read-only and given a confirmation as well; the row expects the pair
         // to be refused.
         t.tools[0].read_only = true;
         t.tools[0].confirmation =
             ToolConfirmation{.title = ToolText("Run?"), .description = ToolText("Runs")};
       },
       "invalid tool confirmation"},
      {"confirmation field not in the input",
       [](auto& t) {
         // "other" is not among the input properties, which hold just "query".
         t.tools[0].confirmation =
             ToolConfirmation{.title = ToolText("Run?"),
                              .description = ToolText("Runs"),
                              .fields = {{.name = "other", .label = ToolText("Other")}}};
       },
       "invalid confirmation field"},
      {"confirmation of an input property",
       [](auto& t) {
         // Same shape as the row before, but the field names a declared property, so it must pass.
         t.tools[0].confirmation =
             ToolConfirmation{.title = ToolText("Run?"),
                              .description = ToolText("Runs"),
                              .fields = {{.name = "query", .label = ToolText("Query")}}};
       },
       ""},
      {"repeated server id",
       [](auto& t) {
         // Both servers get the default id "files"; a single one passes in an earlier row.
         t.mcp = {Server(), Server()};
       },
       "invalid Agent MCP server"},
      {"argument with NUL",
       [](auto& t) { t.mcp = {Server()}, t.mcp[0].args = {std::string("a\0b", 3)}; },
       "invalid MCP argument"},
      {"lower-case environment name",
       [](auto& t) {
         // The comma operator runs the assignment first, so element 0 exists by the time it is
         // changed.
         t.mcp = {Server()}, t.mcp[0].environment = {{"api_key", "apiKey"}};
       },
       "invalid MCP environment binding"},
      {"empty environment value",
       [](auto& t) {
         // The name is in upper case here, unlike the row before, which leaves the empty value as
         // the thing tested.
         t.mcp = {Server()}, t.mcp[0].environment = {{"API_KEY", ""}};
       },
       "invalid MCP environment binding"},
      {"runtime action with an argument",
       [&](auto& t) {
         // Resource and runtime are both declared, but the server still carries "--stdio" from its
         // builder. The passing row further down differs from this one only in clearing the
         // arguments.
         t.runtime = runtime;
         t.mcp = {Server()};
         t.mcp[0].runtime = MCPRuntimeAction{.resource_id = "comfy.local", .action = "serve"};
       },
       "MCP action must belong to a declared runtime resource"},
      {"runtime action without runtime resources",
       [](auto& t) {
         t.mcp = {Server()};
         // Cleared so that the missing runtime, not a leftover argument, is the reason for the
         // error.
         t.mcp[0].args.clear();
         t.mcp[0].runtime = MCPRuntimeAction{.resource_id = "comfy.local", .action = "serve"};
       },
       "MCP action must belong to a declared runtime resource"},
      {"runtime action of a declared resource",
       [&](auto& t) {
         t.runtime = runtime;
         t.mcp = {Server()};
         // Needed for success: with "--stdio" left in place this would be the failing row above.
         t.mcp[0].args.clear();
         t.mcp[0].runtime = MCPRuntimeAction{.resource_id = "comfy.local", .action = "serve"};
       },
       ""},
      {"catalog path .", [&](auto& t) { (t.runtime = runtime)->catalog_path = "."; },
       "invalid tool runtime resources"},
      {"catalog path climbing out", [&](auto& t) { (t.runtime = runtime)->catalog_path = "../x"; },
       "invalid tool runtime resources"},
      {"catalog path with a backslash",
       [&](auto& t) { (t.runtime = runtime)->catalog_path = "a\\b"; },
       "invalid tool runtime resources"},
      {"catalog path with a colon", [&](auto& t) { (t.runtime = runtime)->catalog_path = "c:x"; },
       "invalid tool runtime resources"},
      {"repeated runtime project",
       [&](auto& t) { (t.runtime = runtime)->project_ids.push_back("comfy.local"); },
       "invalid runtime project identity"},
      {"label of an undeclared project",
       [&](auto& t) {
         (t.runtime = runtime)->labels = {{"other", ToolText("Other")}};
       },
       "invalid localized runtime resource"},
      {"management error comes first",
       [](auto& t) {
         // Two members are changed at once, and the management text is expected. This pins the
         // order of the checks, not just their presence.
         t.host_services = {"BAD"};
         t.management = ToolManagement{.service = "plugin-management@2"};
       },
       "invalid management declaration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so changes do not add up across the table.
    AgentToolsContribution tools = Tools();
    c.change(tools);
    EXPECT_EQ(tools.Validate().Message(), c.error);
  }
}

// The declaration is read three times: with no management, with its members absent, and with its
// members set. Values of the contribution may fill absent members but must not override set ones.
TEST(AgentToolsTest, ManagementDeclarationFillsOnlyAbsentMembers) {
  AgentToolsContribution tools = Tools();
  tools.host_services = {"connection-store@1"};
  tools.runtime = ToolRuntimeResources{.catalog_path = "runtime",
                                       .project_ids = {"comfy"},
                                       .labels = {{"comfy", ToolText("Comfy")}}};
  // Host services and runtime resources alone do not produce a management declaration.
  EXPECT_FALSE(tools.ManagementDeclaration().has_value());

  tools.management = ToolManagement{.service = "plugin-management@1"};
  std::optional<ToolManagement> filled = tools.ManagementDeclaration();
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(filled->host_services, std::vector<std::string>{"connection-store@1"});
  EXPECT_EQ(filled->resource_ids, std::vector<std::string>{"comfy"});
  ASSERT_TRUE(filled->resource_labels.has_value());
  EXPECT_EQ(filled->resource_labels->size(), 1u);

  // An empty list is set, not absent, so it must come back empty instead of being filled with
  // "connection-store@1".
  tools.management->host_services = std::vector<std::string>{};
  tools.management->resource_ids = std::vector<std::string>{"own"};
  // filled is a value taken before the change, so it has to be fetched again.
  filled = tools.ManagementDeclaration();
  EXPECT_EQ(filled->host_services, std::vector<std::string>{});
  EXPECT_EQ(filled->resource_ids, std::vector<std::string>{"own"});
  // The contribution's own management is not touched.
  EXPECT_EQ(tools.management->resource_labels, std::nullopt);
}

TEST(ToolSchemaTest, Declarations) {
  // Passes the object check, as it has no properties, and fails the next one because items are set
  // on a type other than array.
  ToolSchema string_with_items{.type = "string", .items = ToolSchema{.type = "string"}};
  // Clears the object and array checks, so it reaches the rule that enum values belong to strings.
  ToolSchema number_with_enum{.type = "number", .enum_values = {"1"}};
  ToolSchema array_without_items{.type = "array"};
  ToolSchema string_with_max_items{.type = "string", .max_items = 2};
  ToolSchema string_with_properties{.type = "string", .properties = {{"a", {.type = "string"}}}};
  ToolSchema open_string{.type = "string", .additional_properties = true};
  // The name is a declared property both times; the second insert into the set of seen names is
  // what fails.
  ToolSchema required_twice = Object({{"a", {.type = "string"}}}, {"a", "a"});
  ToolSchema required_unknown = Object({{"a", {.type = "string"}}}, {"b"});
  ToolSchema empty_property = Object({{"", {.type = "string"}}});
  // One byte more than the 128 allowed for a property name.
  ToolSchema long_property = Object({{std::string(129, 'p'), {.type = "string"}}});
  ToolSchema negative_length{.type = "string", .max_length = -1};
  // One above the limit of 1048576, as 4097 in the next schema is one above 4096.
  ToolSchema long_length{.type = "string", .max_length = 1048577};
  ToolSchema many_items{.type = "array", .items = ToolSchema{.type = "integer"}, .max_items = 4097};
  // The outer array is valid, so the error comes from the recursive call on its items and must
  // arrive unchanged.
  ToolSchema bad_item{.type = "array", .items = ToolSchema{.type = "null"}};
  ToolSchema wide = Object();
  // Names run from p0 to p64, which makes 65 distinct properties, one more than the limit.
  for (int i = 0; i < 65; ++i) wide.properties["p" + std::to_string(i)] = {.type = "boolean"};
  struct Case {
    const char* name;
    ToolSchema schema;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nine levels", Nested(9), ""},
      {"ten levels", Nested(10), "tool schema exceeds limits"},
      {"65 properties", wide, "tool schema exceeds limits"},
      {"negative max length", negative_length, "tool schema exceeds limits"},
      {"max length above 1 MiB", long_length, "tool schema exceeds limits"},
      {"4097 max items", many_items, "tool schema exceeds limits"},
      {"unknown type", {.type = "null"}, "unsupported tool schema type"},
      {"unknown item type", bad_item, "unsupported tool schema type"},
      {"string with properties", string_with_properties, "invalid object schema"},
      {"string with additional properties", open_string, "invalid object schema"},
      {"string with items", string_with_items, "invalid array schema"},
      {"array without items", array_without_items, "invalid array schema"},
      {"string with max items", string_with_max_items, "invalid array schema"},
      {"number with enum", number_with_enum, "invalid string schema"},
      {"required twice", required_twice, "invalid required tool property"},
      {"required unknown", required_unknown, "invalid required tool property"},
      {"empty property name", empty_property, "invalid tool property"},
      {"property name of 129 bytes", long_property, "invalid tool property"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.schema.Validate().Message(), c.error);
  }
}

TEST(ToolSchemaTest, CheckArguments) {
  // Only "count" is required at the top, so rows can leave the others out. "deep" is required
  // inside "nested", which matters only when "nested" is present.
  ToolSchema schema = Object(
      {
          {"count", {.type = "integer"}},
          {"ratio", {.type = "number"}},
          {"name", {.type = "string", .max_length = 4}},
          {"mode", {.type = "string", .enum_values = {"fast", "slow"}}},
          {"tags", {.type = "array", .items = ToolSchema{.type = "string"}, .max_items = 2}},
          {"flag", {.type = "boolean"}},
          {"nested", Object({{"deep", {.type = "integer"}}}, {"deep"})},
      },
      {"count"});
  // Opens the top level alone; the schema under "nested" stays closed.
  ToolSchema open = schema;
  open.additional_properties = true;
  struct Case {
    const char* name;
    std::string arguments;
    std::string error;
  };
  const std::string mismatch = "tool input does not match its schema";
  // Rows follow the stages of Check: size, then parsing, then matching. The oversized text would
  // also break the name's limit of 4, but size is tested first and gives the error. The text null
  // is valid JSON, so it gets as far as matching and fails there as a value that is not an object.
  const std::vector<Case> cases = {
      {"zero bytes", "", "invalid tool input size"},
      {"above 1 MiB", R"({"count":1,"name":")" + std::string(1048576, 'x') + "\"}",
       "invalid tool input size"},
      {"not JSON", "{", "invalid tool input"},
      {"trailing value", R"({"count":1} {})", "invalid tool input"},
      {"null against object", "null", mismatch},
      {"required missing", "{}", mismatch},
      {"integer 2.5", R"({"count":2.5})", mismatch},
      {"integer 2.0", R"({"count":2.0})", ""},
      {"integer as text", R"({"count":"2"})", mismatch},
      {"number", R"({"count":1,"ratio":0.25})", ""},
      {"four Chinese characters", R"({"count":1,"name":"四个汉字"})", ""},
      {"five Chinese characters", R"({"count":1,"name":"五个汉字字"})", mismatch},
      {"enum value", R"({"count":1,"mode":"fast"})", ""},
      {"outside the enum", R"({"count":1,"mode":"medium"})", mismatch},
      {"two items", R"({"count":1,"tags":["a","b"]})", ""},
      {"three items", R"({"count":1,"tags":["a","b","c"]})", mismatch},
      {"item of another type", R"({"count":1,"tags":[1]})", mismatch},
      {"boolean as number", R"({"count":1,"flag":1})", mismatch},
      {"nested mismatch", R"({"count":1,"nested":{"deep":0.5}})", mismatch},
      {"nested required missing", R"({"count":1,"nested":{}})", mismatch},
      {"undeclared member", R"({"count":1,"extra":true})", mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schema.Check(c.arguments).Message(), c.error);
  }
  // The same text fails against the closed schema in the last row, so additional_properties alone
  // makes the difference.
  PLUVO_EXPECT_OK(open.Check(R"({"count":1,"extra":true})"));
}

TEST(ToolSchemaTest, JSONRoundTrip) {
  // The members stand in the order of kJsonFields, and additionalProperties is written even when
  // false, so the encoded schema can be compared byte for byte. The property is itself called
  // "items", which must not be confused with the schema member of that name.
  const std::string text =
      R"({"type":"object","properties":{"items":{"type":"array","items":{"type":"string",)"
      R"("maxLength":3,"additionalProperties":false},"maxItems":2,"additionalProperties":false}},)"
      R"("required":["items"],"additionalProperties":true})";
  ToolSchema schema;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(text, &schema));
  // Stops the test if the box is empty, since the next lines dereference it.
  ASSERT_TRUE(schema.properties["items"].items);
  EXPECT_EQ(schema.properties["items"].items->max_length, 3);
  EXPECT_THAT(json::MarshalChecked(schema), testsupport::IsOkAndHolds(text));
  ToolSchema copy = schema;
  // Changes the copy inside its box. The original must still read 3, so copying a schema has to
  // copy the boxed item schema and not share it.
  copy.properties["items"].items->max_length = 9;
  EXPECT_EQ(schema.properties["items"].items->max_length, 3);
}

}  // namespace
}  // namespace pluvo::modelplugins::pluginapi
