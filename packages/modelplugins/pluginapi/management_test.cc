/*
 * Tests management declarations, progress reports, action results and the JSON form of a request.
 * Management() builds one valid declaration; the first table breaks a fresh copy of it per case,
 * while the result table keeps it fixed and varies the buttons, views and previews checked against
 * it. Expected errors are compared as exact text, with the empty string for success. The fixture's
 * actions are tuned to the cases, so a change to their flags, forms or schemas can affect several
 * of them.
 */
#include "packages/modelplugins/pluginapi/management.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/modelplugins/pluginapi/control_request.h"
#include "packages/modelplugins/pluginapi/control_results.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

// Complete in both languages, so that labels pass unless a case leaves one out on purpose.
LocalizedText ManagementText(const std::string& en) { return {{"en", en}, {"zh-CN", "中文" + en}}; }

// The smallest action that passes: an object schema without properties and a timeout within 1 to
// 7200. It is synchronous and by default read-only.
ControlAction Action(std::string id, bool read_only = true) {
  return {.id = std::move(id),
          .input = {.type = "object"},
          .read_only = read_only,
          .timeout_seconds = 60};
}

// A view, a writing action with a form and required input, and a background install.
ToolManagement Management() {
  ControlAction rename = Action("rename", false);
  // Each property serves some cases: name has a length limit of 8, size has an enum, count isn't a
  // string, and id is required but has no form field.
  rename.input = {.type = "object",
                  .properties = {{"name", {.type = "string", .max_length = 8}},
                                 {"size", {.type = "string", .enum_values = {"s", "m"}}},
                                 {"count", {.type = "integer"}},
                                 {"id", {.type = "string"}}},
                  .required = {"id", "name"}};
  // Since just name can be edited, a button that prompts for this action has to bring the id
  // itself.
  rename.form = {{.name = "name", .kind = "text", .label = ManagementText("Name")}};
  ControlAction install = Action("install", false);
  // Background goes with a writing action here, because the combination with read_only is refused.
  install.background = true;
  // "comfy" is the one declared resource; hooks, labels and view resources that name another one
  // must fail.
  return {.service = "plugin-management@1",
          .view = "view",
          .actions = {Action("view"), rename, install, Action("inspect"), Action("normalize")},
          .resource_ids = std::vector<std::string>{"comfy"}};
}

// Gives writable access, unlike ToolManagement::Action. An unknown id falls back to the first
// action, so a misspelt one would change the view.
ControlAction& Find(ToolManagement& m, std::string_view id) {
  for (ControlAction& action : m.actions) {
    if (action.id == id) return action;
  }
  return m.actions[0];
}

TEST(ToolManagementTest, Validate) {
  struct Case {
    const char* name;
    std::function<void(ToolManagement&)> change;
    std::string error;
  };
  // Valid by itself, with a single field "host", so the collection cases differ just in the item
  // schema they pair it with.
  LowCodeCollection collection{
      .name = "entries",
      .title = ManagementText("Entries"),
      .item_label = ManagementText("Entry"),
      .title_field = "host",
      .max_items = 4,
      .fields = {{.name = "host", .kind = "text", .label = ManagementText("Host")}}};
  // Builds the change for a case from an item schema. The inner lambda copies collection and
  // items, because it runs later, when the parameter items is gone.
  auto collection_action = [&](ToolSchema items) {
    return [collection, items](ToolManagement& m) {
      ControlAction& rename = Find(m, "rename");
      // The form field added next needs this property under the same name, or the case would stop
      // at the general form field error.
      rename.input.properties["entries"] = {.type = "array", .items = items};
      rename.form.push_back({.collection = collection,
                             .name = "entries",
                             .kind = "collection",
                             .label = ManagementText("Entries")});
    };
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"33 actions",
       [](auto& m) {
         // The loop runs on the size, not on i: five actions are there already, so a0 to a27 bring
         // the total to 33, one above the limit.
         for (int i = 0; m.actions.size() < 33; ++i)
           m.actions.push_back(Action("a" + std::to_string(i)));
       },
       "invalid management declaration"},
      {"32 actions",
       [](auto& m) {
         // Adds a0 to a26 and stops at the limit of 32, which still passes.
         for (int i = 0; m.actions.size() < 32; ++i)
           m.actions.push_back(Action("a" + std::to_string(i)));
       },
       ""},
      {"other service", [](auto& m) { m.service = "plugin-management@2"; },
       "invalid management declaration"},
      {"nine arguments", [](auto& m) { m.args.assign(9, "--x"); },
       "management declaration exceeds limits"},
      {"argument of 257 bytes", [](auto& m) { m.args = {std::string(257, 'a')}; },
       "invalid management argument"},
      {"bad host service", [](auto& m) { m.host_services = std::vector<std::string>{"Store@1"}; },
       "invalid management host service"},
      {"label of an undeclared resource",
       [](auto& m) {
         // One label for one resource passes the count check, so the unknown name "x" is what
         // fails.
         m.resource_labels = std::map<std::string, LocalizedText>{{"x", ManagementText("X")}};
       },
       "invalid resource label"},
      {"more labels than resources",
       [](auto& m) {
         // Two labels against one resource already fail on the count, with a message of its own,
         // before any name is looked up.
         m.resource_labels = std::map<std::string, LocalizedText>{{"comfy", ManagementText("C")},
                                                                  {"x", ManagementText("X")}};
       },
       "invalid resource labels"},
      {"runtime error comes first",
       [](auto& m) {
         // The service is broken as well; getting the runtime's error shows that the runtime is
         // checked first.
         m.service = "";
         m.runtime = ToolRuntimeResources{.catalog_path = "..", .project_ids = {"a"}};
       },
       "invalid runtime resource declaration"},
      {"read-only background action", [](auto& m) { Find(m, "install").read_only = true; },
       "invalid management action"},
      {"timeout 7201", [](auto& m) { Find(m, "view").timeout_seconds = 7201; },
       "invalid management action"},
      {"timeout 7200", [](auto& m) { Find(m, "view").timeout_seconds = 7200; }, ""},
      {"repeated action id", [](auto& m) { m.actions.push_back(Action("view")); },
       "invalid management action"},
      {"background view", [](auto& m) { m.view = "install"; },
       "management view must be a synchronous read-only action"},
      {"writing view", [](auto& m) { m.view = "rename"; },
       "management view must be a synchronous read-only action"},
      {"form field of no property",
       [](auto& m) {
         // The new field is well formed apart from its name, which isn't among the input
         // properties of the action.
         Find(m, "rename")
             .form.push_back({.name = "x", .kind = "text", .label = ManagementText("X")});
       },
       "invalid management form field"},
      {"text field over an integer", [](auto& m) { Find(m, "rename").form[0].name = "count"; },
       "form field must be a string"},
      {"select over an integer",
       [](auto& m) {
         // The option is in order, but a select needs a string property and count is an integer.
         Find(m, "rename").form[0] = {.name = "count",
                                      .kind = "select",
                                      .label = ManagementText("Count"),
                                      .options = {{.value = "1", .label = ManagementText("One")}}};
       },
       "invalid selection field"},
      {"select option outside the enum",
       [](auto& m) {
         // "xl" is a string, so the field passes the type check, and then the enum of size refuses
         // the option.
         Find(m, "rename").form[0] = {.name = "size",
                                      .kind = "select",
                                      .label = ManagementText("Size"),
                                      .options = {{.value = "xl", .label = ManagementText("XL")}}};
       },
       "invalid selection option"},
      {"select option within the enum",
       [](auto& m) {
         Find(m, "rename").form[0] = {.name = "size",
                                      .kind = "select",
                                      .label = ManagementText("Size"),
                                      .options = {{.value = "m", .label = ManagementText("M")}}};
       },
       ""},
      {"unknown form kind", [](auto& m) { Find(m, "rename").form[0].kind = "color"; },
       "unsupported management form field"},
      {"collection over objects",
       collection_action({.type = "object", .properties = {{"host", {.type = "string"}}}}), ""},
      {"collection over strings", collection_action({.type = "string"}),
       "collection form requires an object array"},
      {"collection field not an item property",
       collection_action({.type = "object", .properties = {{"port", {.type = "integer"}}}}),
       "unknown collection form field"},
      {"inspect hook naming a writing action",
       [](auto& m) {
         // Rename writes, and an inspect hook has to be read-only; the next case accepts the same
         // action as prepare.
         m.resource_hooks = {{"comfy", {.inspect = "rename"}}};
       },
       "invalid resource hook"},
      {"prepare hook naming a writing action",
       [](auto& m) {
         m.resource_hooks = {{"comfy", {.prepare = "rename"}}};
       },
       ""},
      {"prepare hook naming a background action",
       [](auto& m) {
         // Prepare may write but not run in the background, and install does both.
         m.resource_hooks = {{"comfy", {.prepare = "install"}}};
       },
       "invalid resource hook"},
      {"hook of an undeclared resource",
       [](auto& m) {
         // The action "inspect" exists and is read-only, so the undeclared resource is the one
         // fault.
         m.resource_hooks = {{"other", {.inspect = "inspect"}}};
       },
       "undeclared resource hook"},
      {"assets creating with a writing action",
       [](auto& m) {
         // Create is the one asset action that may write; the next case moves the same action to
         // list and fails.
         m.assets = ResourceAssets{.list = "view", .normalize = "normalize", .create = "rename"};
       },
       ""},
      {"assets listing with a writing action",
       [](auto& m) {
         m.assets = ResourceAssets{.list = "rename", .normalize = "normalize", .create = "rename"};
       },
       "invalid resource authoring action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the changes write to it.
    ToolManagement management = Management();
    c.change(management);
    EXPECT_EQ(management.Validate().Message(), c.error);
  }
}

// With a total of 0 there is no upper bound, so 500 completed passes; with a total of 10,
// completed may reach 10 but not 11.
TEST(ControlProgressTest, Validate) {
  struct Case {
    const char* name;
    ControlProgress progress;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"total 0 and completed 500", {.label = ManagementText("Copying"), .completed = 500}, ""},
      {"total 10 and completed 11",
       {.label = ManagementText("Copying"), .completed = 11, .total = 10},
       "invalid control progress"},
      {"total 10 and completed 10",
       {.item_id = "model_1",
        .label = ManagementText("Copying"),
        .completed = 10,
        .total = 10,
        .unit = "bytes"},
       ""},
      {"negative completed",
       {.label = ManagementText("Copying"), .completed = -1},
       "invalid control progress"},
      {"incomplete label", {.label = {{"en", "Copying"}}}, "invalid control progress"},
      {"unit other than bytes and count",
       {.label = ManagementText("Copying"), .unit = "files"},
       "invalid progress unit"},
      {"item id with upper case",
       {.item_id = "Model", .label = ManagementText("Copying")},
       "invalid progress item id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.progress.Validate().Message(), c.error);
  }
}

// Takes the arguments as raw text, so a case can pass text that is empty or doesn't fit the
// action's schema.
ManagementButton Button(std::string action, std::string arguments) {
  return {.action = std::move(action),
          .label = ManagementText("Run"),
          .arguments = json::Raw(std::move(arguments))};
}

TEST(ControlResultTest, Validate) {
  // Constant and shared by all cases, because here the result varies and the declaration doesn't.
  const ToolManagement management = Management();
  // Just the address varies; the close button is valid, so a failing case points to the address.
  auto preview = [](std::string url) {
    return ControlResult{.preview = ManagementPreview{.id = "p",
                                                      .title = ManagementText("Preview"),
                                                      .url = std::move(url),
                                                      .close = Button("view", "{}")}};
  };
  // Wraps the item in a group and a view, so the expected error shows that Validate gets down to
  // single items.
  auto with_item = [](std::function<void(ManagementItem&)> change) {
    ManagementItem item{.id = "i", .title = ManagementText("Item")};
    change(item);
    return ControlResult{
        .view = ManagementView{
            .groups = {{.id = "main", .title = ManagementText("Main"), .items = {item}}}}};
  };
  // Puts the button on an item, so the button rules are tested through the result and not by
  // calling CheckButton directly.
  auto with_button = [&](ManagementButton button) {
    return with_item([button](ManagementItem& item) { item.actions = {button}; });
  };
  // Invalid from the start: a destructive button needs a confirmation text, and this one has none.
  ManagementButton destructive = Button("view", "{}");
  destructive.destructive = true;
  // Valid though incomplete: rename requires id and name; the default supplies id and the form
  // lets the user enter name.
  ManagementButton prompting = Button("rename", R"({"id":"a"})");
  prompting.prompt = true;
  // Null is well-formed JSON, but defaults have to be an object.
  ManagementButton null_defaults = prompting;
  null_defaults.arguments = json::Raw("null");
  // The name has 15 characters against a limit of 8; each default has to fit its own property even
  // though the user could still edit it.
  ManagementButton bad_default = prompting;
  bad_default.arguments = json::Raw(R"({"id":"a","name":"a name too long"})");
  ManagementButton unknown_default = prompting;
  unknown_default.arguments = json::Raw(R"({"id":"a","other":1})");
  // The form covers name, but nothing supplies id, so the prompt could never lead to valid input.
  ManagementButton missing_required = prompting;
  missing_required.arguments = json::Raw("{}");
  // The view action declares no form, so there is nothing to show.
  ManagementButton prompt_without_form = Button("view", "{}");
  prompt_without_form.prompt = true;
  // The same button passes on an item; this case shows that a preview's close button may not
  // prompt.
  ControlResult prompting_close = preview("http://127.0.0.1:9000/");
  prompting_close.preview->close = prompting;

  struct Case {
    const char* name;
    ControlResult result;
    std::string error;
  };
  // In the size case, 2097151 letters and two quotes make 2097153 bytes, one more than 2 MiB. The
  // arguments {"id":"a"} appear twice: they fail on a plain button, which needs name too, and pass
  // on a prompting one.
  const std::vector<Case> cases = {
      {"data", {.data = json::Raw(R"({"ok":true})")}, ""},
      {"data of 2 MiB and one byte",
       {.data = json::Raw("\"" + std::string(2097151, 'x') + "\"")},
       "invalid resource response"},
      {"data that is not JSON", {.data = json::Raw("{")}, "invalid resource response"},
      {"preview on localhost", preview("http://localhost:8080/p"), ""},
      {"preview on ::1", preview("http://[::1]:8080/"), ""},
      {"https preview", preview("https://localhost:8080/p"), "invalid management preview"},
      {"preview on 0.0.0.0", preview("http://0.0.0.0:8080/p"), "invalid management preview"},
      {"preview with user information", preview("http://me@localhost/"),
       "invalid management preview"},
      {"preview with a fragment", preview("http://localhost/#top"), "invalid management preview"},
      {"preview on a look-alike host", preview("http://localhost.example.com/"),
       "invalid management preview"},
      {"prompting close button", prompting_close, "invalid management preview"},
      {"directory link with a relative target", with_item([](auto& i) {
         // The label and the kind are fine; the target is refused because a directory link needs
         // an absolute path.
         i.links = {{.kind = "directory", .target = "models", .label = ManagementText("Open")}};
       }),
       "invalid directory link"},
      {"service link elsewhere", with_item([](auto& i) {
         // A service link to another host is refused, in line with the previews, which are
         // accepted on localhost and ::1.
         i.links = {
             {.kind = "service", .target = "http://example.com/", .label = ManagementText("Open")}};
       }),
       "invalid service link"},
      {"link of unknown kind", with_item([](auto& i) {
         i.links = {{.kind = "file", .target = "/x", .label = ManagementText("Open")}};
       }),
       "invalid management link kind"},
      {"item status of unknown tone", with_item([](auto& i) {
         // The label is complete, so the unknown tone is what fails.
         i.status = ManagementStatus{.label = ManagementText("Ok"), .tone = "green"};
       }),
       "invalid management item status"},
      {"destructive button without confirmation", with_button(destructive),
       "invalid management button"},
      {"button of an undeclared action", with_button(Button("missing", "{}")),
       "invalid management button"},
      {"button with empty arguments", with_button(Button("view", "")), "invalid tool input size"},
      {"button arguments against the schema", with_button(Button("rename", R"({"id":"a"})")),
       "tool input does not match its schema"},
      {"prompting button", with_button(prompting), ""},
      {"prompt without a form", with_button(prompt_without_form), "prompt requires declared form"},
      {"null defaults", with_button(null_defaults), "invalid management defaults"},
      {"default against its property", with_button(bad_default), "invalid management default"},
      {"default of no property", with_button(unknown_default), "invalid management default"},
      {"required input neither given nor editable", with_button(missing_required),
       "required argument is not editable"},
      {"undeclared view resource",
       {.view = ManagementView{.resources = {"other"}}},
       "undeclared management resource"},
      {"declared view resource", {.view = ManagementView{.resources = {"comfy"}}}, ""},
      {"seventeen notices",
       {.view = ManagementView{.notices = std::vector<LocalizedText>(17, ManagementText("Note"))}},
       "management view exceeds limits"},
      {"repeated group id",
       {.view = ManagementView{.groups = {{.id = "a", .title = ManagementText("A")},
                                          {.id = "a", .title = ManagementText("A")}}}},
       "invalid management group"},
      {"connection list checked",
       {.connections = ConnectionList{.actions = {destructive}}},
       "invalid management button"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The declaration is passed in, because a result names actions and resources that can be
    // judged only against it.
    EXPECT_EQ(c.result.Validate(management).Message(), c.error);
  }
}

// The progress callback is for the host alone: it is set on the request but must not show up in
// the encoded text.
TEST(ControlRequestTest, HostSideMembersStayOutOfJSON) {
  ControlRequest request{.id = "view", .arguments = json::Raw("{}"), .values = {{"mode", "a"}}};
  request.progress = [](const ControlProgress& progress) { return progress.Validate(); };
  // Compares the whole text, so an additional member or a different member order would fail as
  // well.
  EXPECT_THAT(json::MarshalChecked(request),
              testsupport::IsOkAndHolds(R"({"id":"view","arguments":{},"values":{"mode":"a"}})"));
}

}  // namespace
}  // namespace pluvo::modelplugins::pluginapi
