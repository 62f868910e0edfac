// Form fields from JSON Schemas, the card JSON and reading a submitted form back.
#include "services/server/internal/service/feishu/cards.h"

#include <gtest/gtest.h>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/feishu/errors.h"

namespace pluvo::service::feishu {
namespace {

using nlohmann::ordered_json;

// Wraps the text as a JSON string value, the form in which FormValues takes each submitted input.
// The bytes are not checked here, so the invalid UTF-8 case below reaches the code under test
// unchanged.
json::Value Text(const std::string& s) { return json::Value(ordered_json(s)); }

TEST(FeishuCardFieldsTest, SchemasThatGiveNoForm) {
  // One unusable property gives up the whole form, not just its own field: in the "a number" case
  // property a would be fine alone, yet the list must come back empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "{"},
      {"not an object", R"({"type":"array","properties":{"a":{"type":"string"}}})"},
      {"no properties", R"({"type":"object"})"},
      {"six properties",
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"},"c":{"type":"string"},"d":{"type":"string"},"e":{"type":"string"},"f":{"type":"string"}}})"},
      {"a number",
       R"({"type":"object","properties":{"a":{"type":"string"},"n":{"type":"number"}}})"},
      {"write only", R"({"type":"object","properties":{"a":{"type":"string","writeOnly":true}}})"},
      {"empty const",
       R"({"type":"object","properties":{"a":{"type":"string","oneOf":[{"const":""}]}}})"},
      {"title of the wrong type",
       R"({"type":"object","properties":{"a":{"type":"string","title":3}}})"},
      {"array of numbers",
       R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"number"}}}})"},
  };
  for (const auto& [name, schema] : cases) EXPECT_TRUE(TextFields(schema).empty()) << name;

  // The loop writes "o0" to "o20", which makes 21 options, with a comma before each but the first.
  // That many options already gives no form.
  std::string many = R"({"type":"object","properties":{"a":{"type":"string","enum":[)";
  for (int i = 0; i < 21; ++i)
    many += (i ? "," : "") + std::string("\"o") + std::to_string(i) + "\"";
  EXPECT_TRUE(TextFields(many + "]}}}").empty());
  // 2001 characters in a title are too many, and the field is refused rather than its label cut.
  const std::string long_title(2001, 'x');
  EXPECT_TRUE(TextFields(R"({"type":"object","properties":{"a":{"type":"string","title":")" +
                         long_title + "\"}}}")
                  .empty());
}

TEST(FeishuCardFieldsTest, FieldsInNameOrderWithLabelsAndOptions) {
  // The properties stand in the order b, a, c, d, so a result that kept the schema's order would
  // fail the indexed checks below.
  const std::vector<TextField> fields = TextFields(R"({
    "type":"object","required":["b"],
    "properties":{
      "b":{"type":"string","title":"片名","description":"最多十个字"},
      "a":{"type":"array","items":{"type":"string","enum":["x","y","z"]}},
      "c":{"type":"string","title":"镜头","oneOf":[{"const":"A","description":"B"},{"const":"C"}]},
      "d":{"type":"string","title":"  "}}})");
  ASSERT_EQ(fields.size(), 4u);
  // With no title the label falls back to the property name. The options of an array field come
  // from the enum of its items.
  EXPECT_EQ(fields[0],
            (TextField{.name = "a", .label = "a", .array = true, .options = {"x", "y", "z"}}));
  // Title and description are joined by a line break. Only b is named in the schema's required
  // list, so only b is marked required.
  EXPECT_EQ(fields[1], (TextField{.name = "b", .label = "片名\n最多十个字", .required = true}));
  // The const values become the options. A has a description and adds the line "A：B" to the label;
  // C has none and adds no line.
  EXPECT_EQ(fields[2], (TextField{.name = "c", .label = "镜头\nA：B", .options = {"A", "C"}}));
  // A title of spaces counts as missing, so the label is the name again.
  EXPECT_EQ(fields[3].label, "d");
}

TEST(FeishuCardFieldsTest, CardJson) {
  Choice choice{
      .label = "提交",
      .fields = {{.input_name = "field_2_0", .name = "a", .label = "A", .required = true},
                 {.input_name = "field_2_1", .name = "b", .label = "B", .options = {"x"}}}};
  // The index 2 turns into the letter c in "answer_c" and "submit_c"; index 0 would give a.
  ordered_json form = FormElement(Button("提交", "tok"), 2, choice);
  // The dumps are compared as text, so the key order counts as well. A field without options
  // becomes a text input limited to 4000 characters, and one with options becomes a select.
  EXPECT_EQ(form.dump(), ordered_json::parse(R"({"tag":"form","name":"answer_c","elements":[
    {"tag":"input","name":"field_2_0","required":true,"max_length":4000,
     "label":{"tag":"plain_text","content":"A"}},
    {"tag":"select_static","name":"field_2_1","required":false,
     "label":{"tag":"plain_text","content":"B"},
     "options":[{"text":{"tag":"plain_text","content":"x"},"value":"x"}]},
    {"tag":"button","text":{"tag":"plain_text","content":"提交"},"value":{"token":"tok"},
     "action_type":"form_submit","name":"submit_c"}]})")
                             .dump());
  // With no forms given, the card holds just the text and one action element around the buttons.
  EXPECT_EQ(ordered_json::parse(FormCard("问题", {Button("是", "t1")}, {})),
            ordered_json::parse(R"({"config":{"wide_screen_mode":true,"update_multi":true},
      "elements":[{"tag":"div","text":{"tag":"plain_text","content":"问题"}},
        {"tag":"action","actions":[{"tag":"button","text":{"tag":"plain_text","content":"是"},
          "value":{"token":"t1"}}]}]})"));
  EXPECT_EQ(ordered_json::parse(ClosedCard())["elements"].size(), 1u);
}

TEST(FeishuCardFieldsTest, ReadingASubmissionBack) {
  FormSpec spec{
      .fields = {{.input_name = "field_0_0", .name = "title", .label = "T", .required = true},
                 {.input_name = "field_0_1",
                  .name = "shots",
                  .label = "S",
                  .array = true,
                  .options = {"wide", "close"}}},
      .schema = json::Raw(R"({"type":"object","required":["title"],"properties":{
                    "title":{"type":"string"},"shots":{"type":"array","items":{"type":"string"}}}})")};
  platform::feishu::FeishuAction slot{.request_id = "i1", .action_id = "save"};
  // The form spec travels in the slot's values string, the same place where a plain button keeps
  // its preset answer. FormValues has to tell the two apart.
  slot.values = *json::MarshalChecked(spec);

  struct Case {
    std::string name;
    std::map<std::string, json::Value> submitted;
    std::string want;  // empty: invalid
  };
  // The submitted keys are input names such as field_0_1, and the result uses the schema's names.
  // Because shots is an array field, the single pick "wide" comes back as ["wide"]. The case of
  // 4001 characters is one above the max_length that the card announces.
  const std::vector<Case> cases = {
      {"optional left out", {{"field_0_0", Text("片名")}}, R"({"title":"片名"})"},
      {"option as a list",
       {{"field_0_0", Text("t")}, {"field_0_1", Text("wide")}},
       R"({"title":"t","shots":["wide"]})"},
      {"unknown option", {{"field_0_0", Text("t")}, {"field_0_1", Text("far")}}, ""},
      {"required blanks", {{"field_0_0", Text("  ")}}, ""},
      {"required missing", {{"field_0_1", Text("wide")}}, ""},
      {"foreign key", {{"field_0_0", Text("t")}, {"other", Text("x")}}, ""},
      {"not a text", {{"field_0_0", json::Value(ordered_json(3))}}, ""},
      {"too long", {{"field_0_0", Text(std::string(4001, 'x'))}}, ""},
      {"invalid utf-8", {{"field_0_0", Text(std::string("\xff"))}}, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = FormValues(c.submitted, slot);
    if (c.want.empty()) {
      // The kind of error matters too: a bad submission must be reported as invalid, not as some
      // other failure.
      EXPECT_TRUE(!got.ok() && Is(got.error(), platform::feishu::ErrFeishuInvalid)) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(ordered_json::parse(*got), ordered_json::parse(c.want)) << c.name;
    }
  }

  // A plain button keeps its preset values and takes no submission.
  platform::feishu::FeishuAction plain{.values = R"({"choice":"a"})"};
  // On an error value_or yields an empty string, so a failure shows up as a mismatch instead of an
  // access to a missing value.
  EXPECT_EQ(FormValues({}, plain).value_or(""), R"({"choice":"a"})");
  EXPECT_FALSE(FormValues({{"x", Text("1")}}, plain).ok());
}

}  // namespace
}  // namespace pluvo::service::feishu
