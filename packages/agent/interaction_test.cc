/*
 * Checks the rules that InteractionRequest and InteractionResponse apply to themselves, without a
 * mailbox. Most tests are tables: a case holds an input and the exact error message expected, with
 * an empty message standing for success. Form and kPersonSchema supply a valid request, which the
 * cases change in one respect or answer in different ways. The two size tests build inputs of an
 * exact length to pin the last accepted size and the first refused one.
 */
#include "packages/agent/interaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "packages/agent/errors.h"
#include "packages/agent/testing/fixtures.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent {
namespace {

using agenttest::kT1;
using agenttest::kT2;

// Offers one action that needs values and one that does not, so a single request can test both
// paths. The schema is passed through unchecked, and may be empty or broken.
InteractionRequest Form(std::string schema) {
  return InteractionRequest{
      .id = InteractionID("ask-1"),
      .kind = "form",
      .title = "Details",
      .actions = {{.id = "submit", .label = "Submit", .requires_values = true},
                  {.id = "skip", .label = "Skip"}},
      .input_schema = std::move(schema)};
}

// Combines several kinds of keyword so that one schema serves the whole response table. The name
// rules sit behind a reference: "ab" passes, "AB" fails the pattern and "abcd" would exceed
// maxLength. Only name is required, and a member other than name, age or tags is refused.
const char* kPersonSchema = R"({
  "type": "object",
  "required": ["name"],
  "additionalProperties": false,
  "properties": {
    "name": {"$ref": "#/$defs/name"},
    "age": {"type": "integer", "minimum": 0, "maximum": 150},
    "tags": {"type": "array", "items": {"enum": ["a", "b"]}, "uniqueItems": true}
  },
  "$defs": {"name": {"type": "string", "minLength": 1, "maxLength": 3, "pattern": "^[a-z]+$"}}
})";

TEST(AgentInteractionRequest, ValidateInOrder) {
  // change edits a valid request in place; a null change leaves it as it is.
  struct Case {
    std::string name;
    std::function<void(InteractionRequest&)> change;
    std::string error;  // empty: passes
  };
  // Messages are compared whole, prefixes included, so rewording an error in the request or schema
  // code means updating the text here too.
  const std::vector<Case> cases = {
      {"valid", nullptr, ""},
      {"title without prompt", [](InteractionRequest& r) { r.prompt = ""; }, ""},
      {"no actions", [](InteractionRequest& r) { r.actions.clear(); }, ""},
      {"duplicate action id",
       [](InteractionRequest& r) { r.actions.push_back({.id = "skip", .label = "Again"}); },
       "invalid agent interaction: invalid interaction action"},
      {"blank action label", [](InteractionRequest& r) { r.actions[1].label = "  "; },
       "invalid agent interaction: invalid interaction action"},
      {"schema not JSON", [](InteractionRequest& r) { r.input_schema = "{"; },
       "invalid agent interaction: invalid interaction schema"},
      {"schema with an outside reference",
       [](InteractionRequest& r) { r.input_schema = R"({"$ref":"https://example.com/s.json"})"; },
       "invalid agent interaction: invalid interaction schema: reference "
       "\"https://example.com/s.json\" is not inside the schema"},
      {"schema with a dangling reference",
       [](InteractionRequest& r) { r.input_schema = R"({"$ref":"#/$defs/missing"})"; },
       "invalid agent interaction: invalid interaction schema: reference \"#/$defs/missing\" "
       "points at nothing"},
      {"schema of a wrong keyword type",
       [](InteractionRequest& r) { r.input_schema = R"({"type":"text"})"; },
       "invalid agent interaction: invalid interaction schema: /type names an unknown type"},
      {"schema referring to itself only",
       [](InteractionRequest& r) {
         // The root refers to a, and a refers to itself and holds nothing else, so following the
         // references never arrives at a keyword that tests a value.
         r.input_schema = R"({"$defs":{"a":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})";
       },
       "invalid agent interaction: invalid interaction schema: reference \"#/$defs/a\" never "
       "reaches a schema"},
      {"id with blank", [](InteractionRequest& r) { r.id = InteractionID("a b"); },
       "invalid agent interaction: invalid agent argument: interaction id contains whitespace or "
       "control characters"},
      {"kind differing in case", [](InteractionRequest& r) { r.kind = "Form"; },
       "invalid agent interaction: unsupported kind \"Form\""},
      {"blank title and prompt",
       [](InteractionRequest& r) {
         // A space and a tab count as no content. Both fields have to be blank for the refusal, as
         // the earlier case with an empty prompt but a title passes.
         r.title = " ";
         r.prompt = "\t";
       },
       "invalid agent interaction: request has no user-visible content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's change cannot leak into the next.
    InteractionRequest request = Form(kPersonSchema);
    // An empty std::function converts to false; calling it would throw.
    if (c.change) c.change(request);
    Error err = request.Validate();
    EXPECT_EQ(err.Message(), c.error);
    if (!c.error.empty()) {
      // Besides the text, each failure must match the general invalid-interaction error, including
      // those that wrap a schema or id error.
      EXPECT_TRUE(Is(err, ErrInvalidInteraction()));
    }
  }
}

TEST(AgentInteractionRequest, SchemaSizeLimitIsInclusive) {
  // Fills a description so that the schema stays valid at the requested size. The opening text has
  // 32 characters and the closing two, so 65536 needs 65536 - 32 - 2 = 65502 letters. A size below
  // 34 would wrap the unsigned subtraction.
  auto padded = [](size_t size) {
    std::string schema = R"({"type":"object","description":")";
    schema += std::string(size - schema.size() - 2, 'd');
    schema += "\"}";
    return schema;
  };
  // Guards the helper itself: if padded were off by one, the two checks that follow would test the
  // wrong sizes.
  ASSERT_EQ(padded(65536).size(), 65536u);
  PLUVO_EXPECT_OK(Form(padded(65536)).Validate());
  EXPECT_EQ(Form(padded(65537)).Validate().Message(),
            "invalid agent interaction: interaction schema is too large");
}

TEST(AgentInteractionRequest, ValidateResponseAgainstExpiryActionsAndSchema) {
  // now is passed in rather than read from a clock, which lets the table hit the expiry instant
  // exactly.
  struct Case {
    std::string name;
    InteractionResponse answer;
    Time now;
    std::string error;
  };
  // Fixes the id and the action that needs values, leaving the values text as the one thing that
  // varies.
  auto submit = [](std::string values) {
    return InteractionResponse{.interaction_id = InteractionID("ask-1"),
                               .action_id = "submit",
                               .values = std::move(values)};
  };
  // Expiry is inclusive: an answer at kT2 itself is already late. It also binds a cancellation,
  // which otherwise passes with no action or values. Action ids are compared with case, so
  // "Submit" is unknown. Empty and unparsable values share one message, and values that parse but
  // break the schema share another, which does not say which field failed.
  const std::vector<Case> cases = {
      {"values match", submit(R"({"name":"ab","age":7,"tags":["a"]})"), kT1, ""},
      {"action without values",
       {.interaction_id = InteractionID("ask-1"), .action_id = "skip"},
       kT1,
       ""},
      {"cancelled with no action",
       {.interaction_id = InteractionID("ask-1"), .cancelled = true},
       kT1,
       ""},
      {"exactly at expiry", submit(R"({"name":"ab"})"), kT2,
       "invalid agent interaction: interaction expired"},
      {"cancelled after expiry",
       {.interaction_id = InteractionID("ask-1"), .cancelled = true},
       kT2.Add(std::chrono::seconds(1)),
       "invalid agent interaction: interaction expired"},
      {"unknown action",
       {.interaction_id = InteractionID("ask-1"), .action_id = "Submit"},
       kT1,
       "invalid agent interaction: unknown interaction action \"Submit\""},
      {"empty values", submit(""), kT1, "invalid agent interaction: response requires form values"},
      {"values not JSON", submit("{"), kT1,
       "invalid agent interaction: response requires form values"},
      {"missing required", submit(R"({"age":7})"), kT1,
       "invalid agent interaction: form values do not match the requested fields"},
      {"pattern through a reference", submit(R"({"name":"AB"})"), kT1,
       "invalid agent interaction: form values do not match the requested fields"},
      {"additional property", submit(R"({"name":"ab","x":1})"), kT1,
       "invalid agent interaction: form values do not match the requested fields"},
      {"integer bound", submit(R"({"name":"ab","age":151})"), kT1,
       "invalid agent interaction: form values do not match the requested fields"},
      {"not an integer", submit(R"({"name":"ab","age":1.5})"), kT1,
       "invalid agent interaction: form values do not match the requested fields"},
      {"duplicate items", submit(R"({"name":"ab","tags":["a","a"]})"), kT1,
       "invalid agent interaction: form values do not match the requested fields"},
  };
  // One request serves the whole table, with kT2 as its expiry; the cases at kT1 count as in time.
  InteractionRequest request = Form(kPersonSchema);
  request.expires_at = kT2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request.ValidateResponse(c.answer, c.now).Message(), c.error);
  }

  // Any action id passes a request without actions; a values action needs a schema.
  InteractionRequest open = Form("");
  // With the list empty there is nothing to compare the action id with. The answer below also
  // leaves out its interaction id, so ValidateResponse does not compare that with the request's.
  open.actions.clear();
  PLUVO_EXPECT_OK(open.ValidateResponse({.action_id = "anything"}, kT1));
  // An empty schema is refused only when an action asks for values, and then as an invalid schema,
  // even though "{}" is good JSON.
  EXPECT_EQ(Form("").ValidateResponse(submit("{}"), kT1).Message(),
            "invalid agent interaction: invalid interaction schema");
}

TEST(AgentInteractionRequest, ValuesSizeLimitIsInclusive) {
  // Uses the simplest schema that a long value can satisfy, so size alone decides the outcome.
  InteractionRequest request = Form(R"({"type":"string"})");
  // The two quotes count towards the size: values(262144) holds 262142 letters. The limit applies
  // to the JSON text, not to the decoded string.
  auto values = [](size_t size) { return "\"" + std::string(size - 2, 'v') + "\""; };
  InteractionResponse answer{.interaction_id = InteractionID("ask-1"), .action_id = "submit"};
  answer.values = values(262144);
  PLUVO_EXPECT_OK(request.ValidateResponse(answer, kT1));
  // One byte more is refused, though the value still matches the schema.
  answer.values = values(262145);
  EXPECT_EQ(request.ValidateResponse(answer, kT1).Message(),
            "invalid agent interaction: interaction response is too large");
}

// Validate sees the answer without its request, so it can judge only the form: an id, an action
// unless cancelled, and values that parse.
TEST(AgentInteractionResponse, Validate) {
  struct Case {
    std::string name;
    InteractionResponse answer;
    std::string error;
  };
  // The values "[1]" pass here because no schema is at hand. Unparsable values get a message of
  // their own, unlike in ValidateResponse, and a blank action is treated as empty.
  const std::vector<Case> cases = {
      {"valid", {.interaction_id = InteractionID("a"), .action_id = "ok", .values = "[1]"}, ""},
      {"cancelled without action", {.interaction_id = InteractionID("a"), .cancelled = true}, ""},
      {"empty id",
       {.action_id = "ok"},
       "invalid agent interaction: invalid agent argument: interaction id is empty"},
      {"blank action",
       {.interaction_id = InteractionID("a"), .action_id = " "},
       "invalid agent interaction: interaction response action is empty"},
      {"values not JSON",
       {.interaction_id = InteractionID("a"), .action_id = "ok", .values = "x"},
       "invalid agent interaction: interaction response values are invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.Validate().Message(), c.error);
  }
}

}  // namespace
}  // namespace pluvo::agent
