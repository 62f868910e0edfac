/*
 * Checks low-code pages by breaking a valid one in one respect at a time and comparing the exact
 * error message. Page() builds the valid page from Servers(), Field() and LowcodeText(), and each
 * case of the table changes a fresh copy before Validate runs. Two smaller tests cover the name
 * rule at its length limit and the strict decoding of JSON. Because messages are compared as text,
 * rewording an error or changing which check runs first can fail a case here.
 */
#include "packages/modelplugins/pluginapi/lowcode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

// Fills both languages, since a text with one of them doesn't count as complete; the prefix keeps
// the two values different.
LocalizedText LowcodeText(const std::string& en) { return {{"en", en}, {"zh-CN", "中文" + en}}; }

// Leaves the other members at their defaults, so a plain text field is valid as it stands and a
// case sets just what it is about.
LowCodeField Field(std::string name, std::string kind = "text") {
  return {.name = std::move(name), .kind = std::move(kind), .label = LowcodeText("Field")};
}

// The order of the fields matters: the cases reach them by index, 0 for name, 1 for port and 2 for
// mode. A new field belongs at the end.
LowCodeCollection Servers() {
  LowCodeField port = Field("port", "number");
  port.integer = true;
  port.min = 1;
  port.max = 65535;
  LowCodeField mode = Field("mode", "select");
  mode.options = {{.value = "local", .label = LowcodeText("Local")},
                  {.value = "remote", .label = LowcodeText("Remote")}};
  // unique_field stays empty here, which shows that a collection may do without one.
  return {.name = "servers",
          .title = LowcodeText("Servers"),
          .item_label = LowcodeText("Server"),
          .title_field = "name",
          .min_items = 0,
          .max_items = 8,
          .fields = {Field("name"), port, mode}};
}

// Has to stay valid as a whole, otherwise the cases would report this page's error instead of the
// one they provoke.
LowCodePage Page() {
  return {.api_version = 1,
          .sections = {{.id = "main",
                        .title = LowcodeText("Main"),
                        .blocks = {"configuration", "records"}}},
          .collections = {Servers()},
          .resources = {
              {"comfy", {.name = LowcodeText("Comfy"), .description = LowcodeText("Image tool")}}}};
}

TEST(LowCodePageTest, Validate) {
  struct Case {
    const char* name;
    std::function<void(LowCodePage&)> change;
    // The empty string means that the page must pass.
    std::string error;
  };
  // The spelled-out return type matters: without the reference the lambda would return a copy, and
  // the changes would never reach the page.
  auto field = [](LowCodePage& p, size_t i) -> LowCodeField& { return p.collections[0].fields[i]; };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"api version 2", [](auto& p) { p.api_version = 2; }, "invalid low-code page"},
      {"no sections", [](auto& p) { p.sections.clear(); }, "invalid low-code page"},
      {"nine sections",
       [](auto& p) {
         // Nine sections with the ids s0 to s8: distinct ids leave the count as the one thing
         // wrong.
         p.sections.clear();
         for (int i = 0; i < 9; ++i) {
           p.sections.push_back(
               {.id = "s" + std::to_string(i), .title = LowcodeText("S"), .blocks = {"models"}});
         }
       },
       "invalid low-code page"},
      {"eight sections",
       [](auto& p) {
         // The largest accepted count, s0 to s7; with the case above it pins the limit between 8
         // and 9.
         p.sections.clear();
         for (int i = 0; i < 8; ++i) {
           p.sections.push_back(
               {.id = "s" + std::to_string(i), .title = LowcodeText("S"), .blocks = {"models"}});
         }
       },
       ""},
      {"nine collections", [](auto& p) { p.collections.assign(9, Servers()); },
       "invalid low-code page"},
      {"resource key with a slash",
       [](auto& p) {
         p.resources = {{"a/b", {.name = LowcodeText("A"), .description = LowcodeText("A")}}};
       },
       "invalid low-code resource presentation"},
      {"resource with half a stopped label",
       [](auto& p) {
         // Leaves out "zh-CN", so the label is neither empty nor complete.
         p.resources["comfy"].stopped_label = {{"en", "Stopped"}};
       },
       "invalid low-code resource presentation"},
      {"models twice",
       [](auto& p) {
         p.sections[0].blocks = {"models", "models"};
       },
       "invalid low-code block"},
      {"unknown block", [](auto& p) { p.sections[0].blocks = {"charts"}; },
       "invalid low-code block"},
      {"seven blocks",
       [](auto& p) {
         // Seven entries, though "records" stands twice; the expected error is the section's, not
         // the block's.
         p.sections[0].blocks = {"account",   "configuration", "models", "queues",
                                 "resources", "records",       "records"};
       },
       "invalid low-code section"},
      {"repeated section id", [](auto& p) { p.sections.push_back(p.sections[0]); },
       "invalid low-code section"},
      {"repeated collection name", [](auto& p) { p.collections.push_back(Servers()); },
       "invalid low-code collection"},
      {"max items 0", [](auto& p) { p.collections[0].max_items = 0; },
       "invalid low-code collection"},
      {"min items 3 and max items 2",
       [](auto& p) {
         p.collections[0].min_items = 3;
         p.collections[0].max_items = 2;
       },
       "invalid low-code collection"},
      {"field named constructor", [&](auto& p) { field(p, 0).name = "constructor"; },
       "invalid low-code field"},
      {"field name with a dot", [&](auto& p) { field(p, 0).name = "a.b"; },
       "invalid low-code field"},
      {"field name with a leading space", [&](auto& p) { field(p, 0).name = " name"; },
       "invalid low-code field"},
      {"repeated field name", [](auto& p) { p.collections[0].fields.push_back(Field("name")); },
       "invalid low-code field"},
      {"max below min", [&](auto& p) { field(p, 1).max = 0; }, "invalid low-code field"},
      {"max length 8193", [&](auto& p) { field(p, 0).max_length = 8193; },
       "invalid low-code field"},
      {"unknown kind", [&](auto& p) { field(p, 0).kind = "date"; }, "invalid low-code field"},
      {"secret with a value",
       [&](auto& p) {
         // The raw string includes its quotes, so the default is a well-formed JSON text and is
         // refused for being a filled-in secret.
         field(p, 0).kind = "secret";
         field(p, 0).default_value = json::Raw(R"("hunter2")");
       },
       "invalid low-code field default"},
      {"secret with the empty text",
       [&](auto& p) {
         // Two quotes are a JSON text of length 0, which is not the same as having no default.
         field(p, 0).kind = "secret";
         field(p, 0).default_value = json::Raw(R"("")");
       },
       ""},
      {"choices holding a number",
       [&](auto& p) {
         // The select already has the option "local", so changing the kind leaves the number 1 in
         // the list as the fault.
         field(p, 2).kind = "choices";
         field(p, 2).default_value = json::Raw(R"(["local",1])");
       },
       "invalid low-code field default"},
      {"number given as text", [&](auto& p) { field(p, 1).default_value = json::Raw(R"("8")"); },
       "invalid low-code field default"},
      {"number", [&](auto& p) { field(p, 1).default_value = json::Raw("8188"); }, ""},
      {"repeated option", [&](auto& p) { field(p, 2).options.push_back(field(p, 2).options[0]); },
       "invalid low-code option"},
      {"text with options",
       [&](auto& p) { field(p, 0).options = {{.value = "a", .label = LowcodeText("A")}}; },
       "low-code selection requires options"},
      {"select without options", [&](auto& p) { field(p, 2).options.clear(); },
       "low-code selection requires options"},
      {"title field naming no field", [](auto& p) { p.collections[0].title_field = "title"; },
       "unknown low-code collection field"},
      {"unique field naming no field", [](auto& p) { p.collections[0].unique_field = "host"; },
       "unknown low-code collection field"},
      {"max field naming no field", [&](auto& p) { field(p, 1).max_field = "limit"; },
       "unknown low-code field dependency"},
      {"condition without equals",
       [&](auto& p) { field(p, 1).visible_when = LowCodeCondition{.field = "mode"}; },
       "unknown low-code field dependency"},
      {"condition on a field",
       [&](auto& p) {
         // Port now depends on mode, a select that offers "local", so both halves of the condition
         // are in order.
         field(p, 1).visible_when =
             LowCodeCondition{.field = "mode", .equals = json::Raw(R"("local")")};
       },
       ""},
      {"same field names in two collections",
       [](auto& p) {
         // The copy needs its own name, since a repeated collection name is an error; the field
         // names inside may repeat.
         LowCodeCollection other = Servers();
         other.name = "mirrors";
         p.collections.push_back(other);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new page for each case, so that no change carries over into the next one.
    LowCodePage page = Page();
    c.change(page);
    EXPECT_EQ(page.Validate().Message(), c.error);
  }
}

TEST(LowCodePageTest, NamesRefusedByTheClient) {
  for (const char* name : {"__proto__", "prototype", "a:b", "a\\b", "trailing ", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsLowCodeName(name));
  }
  // 101 bytes against 100: the two lines pin the length limit from both sides.
  EXPECT_FALSE(IsLowCodeName(std::string(101, 'n')));
  EXPECT_TRUE(IsLowCodeName(std::string(100, 'n')));
  // Names aren't limited to ASCII; these four characters take 12 bytes in UTF-8, and the limit
  // counts bytes.
  EXPECT_TRUE(IsLowCodeName("接口地址"));
}

TEST(LowCodePageTest, DecodesStrictly) {
  LowCodePage page;
  // The two raw literals join into one JSON text. It has no collections and no resources, so both
  // may be absent.
  PLUVO_ASSERT_OK(json::UnmarshalComplete(
      R"({"apiVersion":1,"sections":[{"id":"main","title":{"en":"Main","zh-CN":"主要"},)"
      R"("blocks":["queues"]}]})",
      &page));
  PLUVO_EXPECT_OK(page.Validate());
  // The decoder itself has to refuse the unknown member "layout"; Validate isn't called on this
  // text.
  EXPECT_FALSE(
      json::UnmarshalComplete(R"({"apiVersion":1,"sections":[],"layout":"grid"})", &page).ok());
}

}  // namespace
}  // namespace pluvo::modelplugins::pluginapi
