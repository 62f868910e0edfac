/*
 * Checks UI declarations by starting from a valid API-key provider and changing a little at a
 * time. ProviderUI parses kProviderUI and ProviderManifest builds facts that agree with it, so an
 * error can be traced to the case's own change. The tables compare exact messages, with an empty
 * string for success, and so also fix which rule reports first when several are broken. Other
 * tests cover lists that are absent, null or empty, icon and page file limits, and the looser
 * catalog mode.
 */
#include "packages/generationengine/pluginrpc/ui.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/errors.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

namespace api = modelplugins::pluginapi;

// Gives both languages, such as "Key" and "中文Key", because a text with only "en" is refused as
// incomplete in the catalog label case below.
LocalizedText UIText(const std::string& en) { return {{"en", en}, {"zh-CN", "中文" + en}}; }

// A generation provider configured with an API key.
constexpr std::string_view kProviderUI = R"({
  "schemaVersion": 1,
  "icon": {"data": "data:image/png;base64,iVBORw0KGgo="},
  "group": {"id": "image", "order": 2, "title": {"en": "Image", "zh-CN": "图像"}},
  "order": 1,
  "connection": "provider",
  "providerID": "acme",
  "credentialIDs": ["acme.key"],
  "auth": {"kind": "api-key"},
  "actions": ["configure", "clear-credential"],
  "panels": ["queues"],
  "fields": [{"name": "apiKey", "kind": "secret", "label": {"en": "Key", "zh-CN": "密钥"}}]
})";

// Agrees with kProviderUI: the generation id is its providerID, and the credential, sign-in kind
// and setup field have the same values. The plug-in id "acme-images" differs from the generation
// id "acme", which lets the cases tell the plug-in's credential namespace from the provider's
// identity.
UIManifestFacts ProviderManifest() {
  return {.id = "acme-images",
          .schema_version = 4,
          .required_services = {"plugin-low-code@1"},
          .generation =
              UIManifestFacts::Generation{.id = "acme",
                                          .credential_ids = {"acme.key"},
                                          .authentication = "api-key",
                                          .setup_fields = {{.name = "apiKey", .kind = "secret"}}}};
}

UI ProviderUI() {
  UI ui;
  // EXPECT rather than ASSERT, since a fatal gtest assertion needs a function returning void.
  // After a parse failure ui is still returned.
  Error err = json::UnmarshalComplete(kProviderUI, &ui);
  EXPECT_TRUE(err.ok()) << err.Message();
  return ui;
}

// A data URL of prefix, a comma and quads of Base64.
std::string Icon(std::string prefix, size_t quads) {
  // One quad gives ",AA==" after the prefix. quads must be at least 1, since 0 would make the
  // unsigned length wrap around.
  return prefix + "," + std::string(quads * 4 - 2, 'A') + "==";
}

// Fills in a valid contract, so that a case built from it tests the file list alone.
ManagementPage Page(std::vector<std::string> files) {
  return {.api_version = 1,
          .entry = "ui/remoteEntry.js",
          .module = "./management",
          .files = std::move(files)};
}

TEST(UIDeclarationTest, PresenceOfLists) {
  for (const char* list : {"actions", "panels", "fields"}) {
    SCOPED_TRACE(list);
    nlohmann::ordered_json tree = nlohmann::ordered_json::parse(kProviderUI);
    // Reading succeeds without the member: the optional stays empty, and it is Validate that
    // refuses it.
    tree.erase(list);
    UI missing;
    PLUVO_ASSERT_OK(json::UnmarshalComplete(tree.dump(), &missing));
    EXPECT_EQ(missing.Validate(ProviderManifest(), false).Message(),
              "invalid plugin UI declaration");
    // Puts the erased member back as JSON null, which must count as absent and not as an empty
    // list.
    tree[list] = nullptr;
    UI null_list;
    PLUVO_ASSERT_OK(json::UnmarshalComplete(tree.dump(), &null_list));
    EXPECT_EQ(null_list.Validate(ProviderManifest(), false).Message(),
              "invalid plugin UI declaration");
  }
  UI empty_panels = ProviderUI();
  empty_panels.panels = std::vector<std::string>{};
  PLUVO_EXPECT_OK(empty_panels.Validate(ProviderManifest(), false));
  PLUVO_EXPECT_OK(ProviderUI().Validate(ProviderManifest(), false));
  // Always written, so a declaration read back keeps its lists.
  UI back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(*json::MarshalChecked(empty_panels), &back));
  ASSERT_TRUE(back.panels.has_value());
  EXPECT_TRUE(back.panels->empty());
}

TEST(UIDeclarationTest, IconsAndAssets) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  };
  // The jpeg payload is well-formed Base64, so its media type alone refuses it. The 262143-byte
  // icon is 22 bytes of prefix, a comma and 65530 quads of 4. The oversized one has 262122 payload
  // characters, not a multiple of 4, so it would fail as Base64 if the size were tested later. The
  // unpadded payload fails on its length of 11.
  const std::vector<Case> icons = {
      {"no icon", "", ""},
      {"png", "data:image/png;base64,iVBORw0KGgo=", ""},
      {"svg", "data:image/svg+xml;base64,PHN2Zy8+", ""},
      {"jpeg", "data:image/jpeg;base64,/9j/4AAQ", "plugin icons must be embedded images"},
      {"remote address", "https://example.com/icon.png", "plugin icons must be embedded images"},
      {"no comma", "data:image/png;base64", "plugin icons must be embedded images"},
      {"just below 256 KiB", Icon("data:image/webp;base64", 65530), ""},  // 262143 bytes
      {"256 KiB and one byte",
       "data:image/webp;base64," + std::string(262145 - 23, 'A'),  // the size is checked first
       "plugin icon exceeds size limit"},
      {"not Base64", "data:image/png;base64,iVBO*w0K", "invalid plugin icon"},
      {"unpadded", "data:image/png;base64,iVBORw0KGgo", "invalid plugin icon"},
  };
  for (const Case& c : icons) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UIIcon{.data = c.data}.Validate().Message(), c.error);
  }

  struct PageCase {
    const char* name;
    ManagementPage page;
    std::string error;
  };
  ManagementPage other_module = Page({"ui/remoteEntry.js"});
  other_module.module = "./settings";
  // Cleaning turns "ui/../secret.js" into "secret.js" and "ui//a.js" into "ui/a.js", and a path
  // that differs from its clean form is refused even if it stays below ui/. "ui/main.js" is a
  // valid asset, so that page gets as far as the search for its entry.
  const std::vector<PageCase> pages = {
      {"entry and styles", Page({"ui/remoteEntry.js", "ui/assets/app.css"}), ""},
      {"path with ..", Page({"ui/remoteEntry.js", "ui/../secret.js"}), "invalid plugin page asset"},
      {"upper-case extension", Page({"ui/remoteEntry.js", "ui/logo.PNG"}),
       "invalid plugin page asset"},
      {"outside ui/", Page({"ui/remoteEntry.js", "bin/run.js"}), "invalid plugin page asset"},
      {"doubled slash", Page({"ui/remoteEntry.js", "ui//a.js"}), "invalid plugin page asset"},
      {"repeated file", Page({"ui/remoteEntry.js", "ui/remoteEntry.js"}),
       "invalid plugin page asset"},
      {"no entry", Page({"ui/main.js"}), "plugin page entry missing"},
  };
  for (const PageCase& c : pages) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.page.Validate().Message(), c.error);
  }
  // The wrapped error stays recognisable by Is, and its own text comes first in the message.
  Error contract = other_module.Validate();
  EXPECT_TRUE(Is(contract, ErrUnsupportedHost()));
  EXPECT_EQ(contract.Message(),
            "plugin requires unsupported host capabilities: unsupported plugin page contract");
  // Three bytes of "ui/", 235 letters and three of ".js" make 241, one above the limit; 234
  // letters make exactly 240.
  EXPECT_FALSE(IsUIAsset(std::string("ui/") + std::string(235, 'a') + ".js"));
  EXPECT_TRUE(IsUIAsset(std::string("ui/") + std::string(234, 'a') + ".js"));
}

TEST(UIDeclarationTest, AgainstTheManifest) {
  struct Case {
    const char* name;
    std::function<void(UI&, UIManifestFacts&, bool& official)> change;
    std::string error;
  };
  // Turns the pair into a valid tools plug-in: no generation, one MCP server and one secret field.
  // Three names must stay in step: the environment maps ACME_TOKEN to the field "token", and the
  // credential is the plug-in id, a dot and that field name, "acme-images.token". Later cases
  // start from this and disturb them.
  auto agent_tools = [](UI& ui, UIManifestFacts& m) {
    m.generation.reset();
    m.agent = api::AgentContribution{
        .tools = api::AgentToolsContribution{.service = "agent-tools@1",
                                             .mcp = {{.id = "files",
                                                      .scope = "both",
                                                      .environment = {{"ACME_TOKEN", "token"}},
                                                      .timeout_seconds = 30}}}};
    ui.connection = "agent-tools";
    ui.provider_id = "";
    ui.auth.kind = "none";
    ui.panels = std::vector<std::string>{};
    ui.actions = std::vector<std::string>{"configure"};
    ui.credential_ids = {"acme-images.token"};
    ui.fields = std::vector<UIField>{{.name = "token", .kind = "secret", .label = UIText("Token")}};
  };
  // An agent plug-in with the account adapter, whose field list is empty but present. Actions and
  // panels stay those of the provider declaration. It leaves official alone, so the cases using it
  // set that themselves.
  auto account = [](UI& ui, UIManifestFacts& m) {
    m.generation.reset();
    m.agent = api::AgentContribution{.engine = "pi", .service = "account-bridge@1"};
    ui.connection = "account";
    ui.provider_id = "";
    ui.credential_ids.clear();
    ui.auth.kind = "account";
    ui.fields = std::vector<UIField>{};
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&, bool&) {}, ""},
      {"group id of 101 bytes", [](UI& ui, auto&, bool&) { ui.group.id = std::string(101, 'g'); },
       "invalid plugin UI declaration"},
      {"schema version 2", [](UI& ui, auto&, bool&) { ui.schema_version = 2; },
       "invalid plugin UI declaration"},
      {"brand without an icon",
       [](UI& ui, auto&, bool&) {
         // An empty icon passes UIIcon::Validate, so the brand rule has to demand one itself.
         ui.model_families = {{"flux", {.label = UIText("Flux")}}};
       },
       "invalid model brand declaration"},
      {"brand with a jpeg icon",
       [](UI& ui, auto&, bool&) {
         ui.model_families = {
             {"flux", {.icon = {.data = "data:image/jpeg;base64,AAAA"}, .label = UIText("Flux")}}};
       },
       "plugin icons must be embedded images"},
      {"incomplete catalog translation",
       [](UI& ui, auto&, bool&) {
         ui.catalog_labels = {{"Fast", {{"en", "Fast"}}}};
       },
       "invalid catalog translation"},
      {"connections with the provider adapter",
       [](auto&, UIManifestFacts& m, bool&) { m.declares_connections = true; },
       "plugin requires unsupported host capabilities: 不支持此插件连接界面，请使用匹配的插件版本 "
       "/ "
       "Unsupported plugin connection adapter; use a matching plugin version"},
      {"local browser sign-in", [](UI& ui, auto&, bool&) { ui.auth.kind = "browser"; },
       "local plugin login integration is unsupported"},
      {"official browser sign-in with the provider adapter",
       [](UI& ui, auto&, bool& official) {
         // A local package would be stopped by the rule of the preceding case. As an official one
         // it reaches the comparison of sign-in kind and connection adapter.
         official = true;
         ui.auth.kind = "browser";
       },
       "authentication adapter mismatch"},
      {"device sign-in unlike the executor",
       [](UI& ui, auto&, bool& official) {
         official = true;
         ui.auth.kind = "device";
       },
       "authentication must match executor declaration"},
      {"unknown sign-in", [](UI& ui, auto&, bool&) { ui.auth.kind = "password"; },
       "unknown plugin authentication"},
      {"local login action",
       [](UI& ui, auto&, bool&) { ui.actions = std::vector<std::string>{"login"}; },
       "unsupported local plugin action"},
      {"runtime panel with the provider adapter",
       [](UI& ui, auto&, bool&) { ui.panels = std::vector<std::string>{"runtime"}; },
       "unsupported plugin panel"},
      {"local edition capability",
       [](UI& ui, auto&, bool&) { ui.required_capability = "account.settings@1"; },
       "unsupported plugin edition capability"},
      {"provider identity elsewhere", [](UI& ui, auto&, bool&) { ui.provider_id = "other"; },
       "UI provider identity must match generation"},
      {"credential of another plug-in",
       [](UI& ui, auto&, bool&) { ui.credential_ids = {"other.key"}; },
       "UI credentials must belong to the plugin"},
      {"field without a setup field", [](UI& ui, auto&, bool&) { (*ui.fields)[0].kind = "text"; },
       "UI field must reference a matching setup field"},
      {"select without options",
       [](UI& ui, auto&, bool&) {
         // The manifest has no setup field "mode" either; the expected message shows that missing
         // options are reported first.
         ui.fields->push_back({.name = "mode", .kind = "select", .label = UIText("Mode")});
       },
       "select fields must declare options"},
      {"low-code page without its service",
       [](UI& ui, UIManifestFacts& m, bool&) {
         m.required_services.clear();
         ui.low_code = api::LowCodePage{
             .api_version = 1,
             .sections = {{.id = "main", .title = UIText("Main"), .blocks = {"configuration"}}}};
       },
       "low-code page requires plugin-low-code@1"},
      {"low-code resource of another plug-in",
       [](UI& ui, auto&, bool&) {
         // plugin-low-code@1 is still required here, which leaves the resource "comfy" as what is
         // refused.
         ui.low_code = api::LowCodePage{
             .api_version = 1,
             .sections = {{.id = "main", .title = UIText("Main"), .blocks = {"resources"}}},
             .resources = {{"comfy", {.name = UIText("Comfy"), .description = UIText("Tool")}}}};
       },
       "low-code resource must belong to the plugin"},
      {"page without management",
       [](UI& ui, auto&, bool&) { ui.management_page = Page({"ui/remoteEntry.js"}); },
       "plugin page requires management actions"},
      {"page without its service",
       [](UI& ui, UIManifestFacts& m, bool&) {
         // Gets past the rule of the preceding case, so that the lacking plugin-ui@1 is reported.
         m.declares_management = true;
         ui.management_page = Page({"ui/remoteEntry.js"});
       },
       "plugin page requires plugin-ui@1"},
      {"agent tools", [&](UI& ui, UIManifestFacts& m, bool&) { agent_tools(ui, m); }, ""},
      {"agent tools secret without its credential",
       [&](UI& ui, UIManifestFacts& m, bool&) {
         agent_tools(ui, m);
         ui.credential_ids.clear();
       },
       "tool secret field requires an owned credential"},
      {"agent tools credential outside the namespace",
       [&](UI& ui, UIManifestFacts& m, bool&) {
         agent_tools(ui, m);
         // "acme" is only the generation id of the base manifest. The namespace is the plug-in id
         // "acme-images", and the valid credential beside this one does not help.
         ui.credential_ids.push_back("acme.token");
       },
       "tool credential outside plugin namespace"},
      {"MCP environment of no field",
       [&](UI& ui, UIManifestFacts& m, bool&) {
         agent_tools(ui, m);
         ui.fields = std::vector<UIField>{};
         // The credential goes together with its field, leaving the ACME_TOKEN entry as the loose
         // end that still names "token".
         ui.credential_ids.clear();
       },
       "MCP environment must reference a declared configuration field"},
      {"account with no fields",
       [&](UI& ui, UIManifestFacts& m, bool& official) {
         official = true;
         account(ui, m);
       },
       ""},
      {"account with a field",
       [&](UI& ui, UIManifestFacts& m, bool& official) {
         official = true;
         account(ui, m);
         ui.fields->push_back({.name = "email", .kind = "text", .label = UIText("Email")});
       },
       "account fields are owned by the authentication adapter"},
      {"api key of kind text for profiles",
       [](UI& ui, UIManifestFacts& m, bool&) {
         m.generation.reset();
         m.agent = api::AgentContribution{.engine = "pi", .service = "model-profiles@1"};
         ui.connection = "api-profiles";
         ui.provider_id = "";
         ui.credential_ids.clear();
         // apiKey is declared as text here, whereas the provider declaration has it as a secret.
         ui.fields =
             std::vector<UIField>{{.name = "apiKey", .kind = "text", .label = UIText("Key")}};
       },
       "unsupported host field binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are built anew for each case, so no change carries over into the next.
    UI ui = ProviderUI();
    UIManifestFacts manifest = ProviderManifest();
    bool official = false;
    c.change(ui, manifest, official);
    EXPECT_EQ(ui.Validate(manifest, official).Message(), c.error);
  }
}

TEST(UIDeclarationTest, CatalogMode) {
  // Instances are accepted for a provider in the catalog, whose manifest may lack the
  // connections member; the page rules that need the whole manifest are skipped.
  UI instances = ProviderUI();
  // The manifest does not declare connections, and the page below has neither declares_management
  // nor plugin-ui@1 behind it. Full mode refuses such a page in the cases above, while catalog
  // mode accepts the whole declaration.
  instances.connection = "instances";
  instances.panels = std::vector<std::string>{"runtime"};
  instances.management_page = Page({"ui/remoteEntry.js"});
  instances.auth.kind = "device";
  UIManifestFacts manifest = ProviderManifest();
  manifest.generation->authentication = "device";
  PLUVO_EXPECT_OK(instances.ValidateCatalog(manifest));
  // Without the page, the refusal below cannot come from the page rules. official is true because
  // ValidateCatalog counts as official too, so the mode is the difference that matters.
  instances.management_page.reset();
  Error full = instances.Validate(manifest, true);
  EXPECT_TRUE(Is(full, ErrUnsupportedHost())) << full.Message();
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
