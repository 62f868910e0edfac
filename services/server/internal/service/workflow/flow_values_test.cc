/*
 * Covers the three uses of a flow value: its JSON form, its joined text and its fit to a port.
 * Values are mostly read from JSON through the Read helper, so the codec and the folding of the
 * older form are exercised along with the rule under test.
 */
#include "services/server/internal/service/workflow/flow_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::workflow {
namespace {

// Takes any type the JSON library can write, a map of values included. A failure is recorded and
// gives an empty string, so the comparison in the caller still runs.
std::string Write(const auto& value) {
  Result<std::string> text = json::MarshalChecked(value);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : "";
}

FlowRunInputValue Read(std::string_view text) {
  FlowRunInputValue value;
  // An Error converts to true when it holds a failure, hence EXPECT_FALSE for success.
  Error err = json::UnmarshalComplete(text, &value);
  EXPECT_FALSE(err) << err.Message();
  return value;
}

TEST(FlowValuesTest, WritesTheFoldedItemsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // An empty items list beats the text beside it, whereas a null one lets the single fields
  // through. Empty fields inside an item are left out on writing.
  const std::vector<Case> cases = {
      {R"({"text":"hello"})", R"({"items":[{"text":"hello"}]})"},
      {R"({})", R"({"items":[]})"},
      {R"({"items":[],"text":"ignored"})", R"({"items":[]})"},
      {R"({"items":null,"assetId":"a1","url":"u"})", R"({"items":[{"assetId":"a1","url":"u"}]})"},
      {R"({"items":[{"url":"u","text":""},{"text":"t"}],"url":"x"})",
       R"({"items":[{"url":"u"},{"text":"t"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Write(Read(c.in)), c.out);
  }
  // The codec must also apply to values nested in a container. std::map orders its keys, so "a" is
  // written before "b" although it is listed second.
  std::map<std::string, FlowRunInputValue> inputs = {{"b", Read(R"({"url":"u"})")},
                                                     {"a", Read("{}")}};
  EXPECT_EQ(Write(inputs), R"({"a":{"items":[]},"b":{"items":[{"url":"u"}]}})");
}

TEST(FlowValuesTest, TextValueJoinsTrimmedTexts) {
  // Four items give two lines: the URL item has no text and the third is blank.
  FlowRunInputValue value{.items = std::vector<FlowValueItem>{
                              {.text = " a "}, {.url = "u"}, {.text = "  "}, {.text = "b"}}};
  EXPECT_EQ(value.TextValue(), "a\nb");
  EXPECT_EQ(FlowRunInputValue{.text = " only "}.TextValue(), "only");
  EXPECT_EQ(FlowRunInputValue{}.TextValue(), "");
}

TEST(FlowValuesTest, ItemRuleByPortType) {
  struct Case {
    std::string name;
    FlowInput port;
    std::string value;
    std::string error;  // empty: fits
  };
  const FlowInput image{.key = "pic", .type = "image"};
  const FlowInput text{.key = "brief", .type = "text"};
  const FlowInput required_text{.key = "brief", .required = true, .type = "text"};
  // Blank fields and no items are different failures. The required port with an empty list is
  // reported as required even though a text stands beside it, because items wins, while a text of
  // " " counts as an item and is reported as the wrong type. In the last case the first item fits,
  // which shows that the check goes on past it.
  const std::vector<Case> cases = {
      {"image with only a url", image, R"({"items":[{"url":" u "}]})", ""},
      {"image with asset and url", image, R"({"assetId":"a","url":"u"})", ""},
      {"image with asset and text", image, R"({"items":[{"assetId":"a","text":"t"}]})",
       R"(invalid flow run input: input "pic" expects image items)"},
      {"image with blank fields", image, R"({"items":[{"assetId":" ","url":" "}]})",
       R"(invalid flow run input: input "pic" expects image items)"},
      {"optional image without items", image, R"({})", ""},
      {"text with a url", text, R"({"items":[{"text":"t","url":"u"}]})",
       R"(invalid flow run input: input "brief" expects text items)"},
      {"required text without items", required_text, R"({"items":[],"text":"t"})",
       R"(invalid flow run input: input "brief" is required)"},
      {"required text whose only text is blank", required_text, R"({"text":" "})",
       R"(invalid flow run input: input "brief" expects text items)"},
      {"second item misfits", text, R"({"items":[{"text":"a"},{"assetId":"x"}]})",
       R"(invalid flow run input: input "brief" expects text items)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<FlowValueItem>> items = ValidateFlowValue(c.port, Read(c.value));
    if (c.error.empty()) {
      PLUVO_EXPECT_OK(items);
    } else {
      ASSERT_FALSE(items.ok());
      EXPECT_TRUE(Is(items.error(), ErrInvalidFlowRunInput));
      EXPECT_EQ(items.error().Message(), c.error);
    }
  }
  // The table looks only at success or the error, so the trimmed fields that are handed back are
  // compared here.
  Result<std::vector<FlowValueItem>> trimmed =
      ValidateFlowValue(image, Read(R"({"items":[{"assetId":" a ","url":"\tu\n"}]})"));
  PLUVO_ASSERT_OK(trimmed);
  EXPECT_EQ(*trimmed, (std::vector<FlowValueItem>{{.asset_id = "a", .url = "u"}}));
}

}  // namespace
}  // namespace pluvo::service::workflow
