/*
 * Tests the manifest contracts and the binding rules by making small edits to declarations that
 * pass. CLIManifest and ConnectionManifest build those declarations, and the two table tests apply
 * one change to a new manifest per case and compare the exact error text, where an empty string
 * means success. The other tests call the binding rules and CompatibleCLIStorage directly, often
 * right at a limit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/utf8.h"
#include "packages/generationengine/pluginrpc/connection_contracts.h"
#include "packages/generationengine/pluginrpc/host_compat.h"
#include "packages/generationengine/pluginrpc/manifest_fixtures.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

using testing::ImageRoute;
using testing::LocalImageProvider;

// An official CLI integration: a shipped program with device sign-in and project bindings.
Manifest CLIManifest() {
  Manifest m = LocalImageProvider();
  m.id = "quorvel.acme-cli";
  m.host_integration = "acme-cli";
  m.entrypoint = "bin/acme";
  m.executables = {"bin/acme"};
  Descriptor& d = *m.generation;
  // The contract check derives the expected credential id, store id, key prefixes and variable
  // names from this id, so the values below have to change together with it.
  d.id = "acme-cli";
  d.remote_setup = true;
  d.synchronous = false;
  d.async_state_version = 1;
  d.authentication = "device";
  // The CLI contract accepts no setup rules, so whatever the base fixture holds is cleared.
  d.setup_rules.clear();
  d.fields = {{.name = "workdir", .label = "Folder", .kind = "path"}};
  d.credentials = {{.id = "acme-cli", .credential_kind = "oauth", .local_cli = true}};
  d.queue_policy = QueuePolicy{.scope = "plugin", .max_concurrent = 2};
  d.catalog.routes = {ImageRoute("acme-cli.image")};
  d.catalog.routes[0].provider = "acme-cli";
  d.catalog.routes[0].async = true;
  d.catalog.routes[0].auth_keys = {"acme-cli"};
  d.catalog.providers[0].id = "acme-cli";
  d.route_queue_policies = {{"acme-cli.image", {.limit_mode = "limited", .max_concurrent = 1}}};
  // The variable names keep the hyphen of the id because only letters are upper-cased. Sessions
  // and artifacts stay unset, which the contract allows as long as the artifacts flag is off too.
  d.host_services = HostServicesDeclaration{
      .cli = CLIHostServices{
          .login = {.service = "device-login@1",
                    .credential_id = "acme-cli",
                    .identity_key = "generation.acme-cli.identity"},
          .profile = {.service = "user-cli-profile@1", .environment = {"ACME-CLI_TOKEN"}},
          .projects = CLIBinding{.service = "account-projects@1",
                                 .store_id = "acme-cli",
                                 .key = "generation.acme-cli.projects",
                                 .rules = CLIBindingRules{.account_pattern = "^[a-z0-9]+$",
                                                          .canvas_pattern = "^c-[0-9]+$",
                                                          .project_max_bytes = 64}},
          .defaults = {{"workdir", {.key = "workdir", .environment = "QUORVEL_ACME-CLI_DIR"}}}}};
  m.contributions->image =
      modelplugins::pluginapi::GenerationContribution{.service = "plugin-rpc@1",
                                                      .provider_id = "acme-cli",
                                                      .catalog_source = "generation@1",
                                                      .asynchronous = true};
  m.ui->provider_id = "acme-cli";
  m.ui->credential_ids = {"acme-cli"};
  m.ui->auth.kind = "device";
  m.ui->actions = std::vector<std::string>{"login", "logout"};
  m.ui->fields = std::vector<UIField>{};
  // Computed last because it takes the descriptor and contributions that the lines above fill in.
  m.requires_ = RequirementsFor(&d, &*m.contributions, {});
  return m;
}

TEST(CLIContractTest, Declarations) {
  // The fixture has to pass the manifest's own validation as well as the contract function that
  // the table calls.
  PLUVO_ASSERT_OK(CLIManifest().Validate(true));
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    std::string error;
  };
  // Returns a reference into the manifest so that a case edits the declaration in place; with a
  // copy the edits would have no effect.
  auto cli = [](Manifest& m) -> CLIHostServices& { return *m.generation->host_services->cli; };
  // Each failing case makes a single change, because the contract reports only the first failure
  // and a second broken rule could hide the one under test.
  const std::vector<Case> cases = {
      {"valid", [](Manifest&) {}, ""},
      {"config dir and token",
       [&](Manifest& m) {
         // Both permitted names may be declared together, and their order does not matter.
         cli(m).profile.environment = {"ACME-CLI_TOKEN", "ACME-CLI_CONFIG_DIR"};
       },
       ""},
      {"another package's variable",
       [&](Manifest& m) { cli(m).profile.environment = {"ACME_TOKEN"}; },
       "invalid CLI profile environment"},
      {"the same variable twice",
       [&](Manifest& m) {
         // The name itself is allowed; it is the second insert into the set that fails.
         cli(m).profile.environment = {"ACME-CLI_TOKEN", "ACME-CLI_TOKEN"};
       },
       "invalid CLI profile environment"},
      {"identity key of another package",
       [&](Manifest& m) { cli(m).login.identity_key = "generation.other.identity"; },
       "invalid CLI login or profile binding"},
      {"sign-in kind unlike the login service",
       [](Manifest& m) { m.generation->authentication = "interactive"; },
       "invalid CLI login or profile binding"},
      {"pasted key credential",
       [](Manifest& m) { m.generation->credentials[0].credential_kind = "apiKey"; },
       "invalid CLI login or profile binding"},
      {"without remote setup", [](Manifest& m) { m.generation->remote_setup = false; },
       "unsupported CLI host service contract"},
      {"project key of another package",
       [&](Manifest& m) { cli(m).projects->key = "generation.other.projects"; },
       "invalid CLI storage binding"},
      {"account pattern without anchors",
       [&](Manifest& m) { cli(m).projects->rules->account_pattern = "[a-z]+"; },
       "invalid CLI storage binding"},
      {"artifacts without a storage declaration",
       [](Manifest& m) { m.generation->host_services->artifacts = true; },
       "CLI artifacts require a scoped storage declaration"},
      {"secret setup field", [](Manifest& m) { m.generation->fields[0].kind = "secret"; },
       "invalid CLI setup field"},
      {"read-only field of no setup field",
       [&](Manifest& m) { cli(m).read_only_fields = {"token"}; },
       "invalid read-only CLI setup field"},
      {"default with a dotted key", [&](Manifest& m) { cli(m).defaults["workdir"].key = "a.b"; },
       "invalid CLI configuration default"},
      {"default from a foreign variable",
       [&](Manifest& m) { cli(m).defaults["workdir"].environment = "HOME"; },
       "invalid CLI configuration default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manifest per case keeps one change from carrying over into the next.
    Manifest manifest = CLIManifest();
    c.change(manifest);
    // Comparing the text, not just failure, shows that the intended step refused the manifest.
    EXPECT_EQ(internal::ValidateCLIContract(manifest).Message(), c.error);
  }
}

TEST(CLIBindingRulesTest, SessionNames) {
  CLIBindingRules rules{.session_id = "opaque",
                        .name_prefix = "Studio:",  // 7 characters
                        .name_separator = " #",
                        .name_max_runes = 40,
                        .name_hash_bytes = 16};
  CLIBinding sessions{
      .service = "account-project-sessions@1", .store_id = "acme-cli", .rules = rules};
  EXPECT_FALSE(sessions.Validate("acme-cli").ok());  // 7 + 2 + 32 reaches 40
  // SessionName turns down the same rules as Validate, but with an empty string instead of an
  // error.
  EXPECT_EQ(rules.SessionName("p1", "Title"), "");
  // Four bytes give 8 hex digits, so the fixed parts take 7 + 2 + 8 = 17 of the 40 characters.
  rules.name_hash_bytes = 4;
  // The binding holds its own copy of the rules, so the new value must be assigned again before
  // validating.
  sessions.rules = rules;
  PLUVO_EXPECT_OK(sessions.Validate("acme-cli"));

  // The title has 27 characters of three UTF-8 bytes each, so it is cut by characters, not bytes;
  // a cut at 23 bytes would end inside the eighth character.
  std::string name =
      rules.SessionName("  proj   1 ", "一个很长很长的项目标题，超过二十三个字符的部分会被截掉");
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(name.starts_with("Studio:"));
  // prefix, 23 characters of title, separator, 8 hex digits
  EXPECT_EQ(utf8::CountRunes(name), 7u + 23u + 2u + 8u);
  // The last 10 bytes are the separator and 8 hex digits, all ASCII, so a byte offset is valid
  // here even after a multi-byte title.
  EXPECT_EQ(name.substr(name.size() - 10, 2), " #");
  // The tab and the leading space collapse away, so both ids hash alike.
  EXPECT_EQ(rules.SessionName("proj 1", "x"), rules.SessionName(" proj\t1", "x"));
  // The titles are equal, so only the hash of the id can tell the names apart.
  EXPECT_NE(rules.SessionName("proj 1", "Same"), rules.SessionName("proj 2", "Same"));
  // Without a name the project id is the title.
  EXPECT_TRUE(rules.SessionName("proj 1", "").starts_with("Studio:proj 1 #"));
}

TEST(CLIBindingRulesTest, SessionIdentitiesAndProjects) {
  CLIBindingRules numeric{.session_id = "positive-integer"};
  // The ends are trimmed, then parsing and printing the number drops the leading zeros.
  EXPECT_THAT(numeric.NormalizeSessionID(" 0042 "), pluvo::testsupport::IsOkAndHolds("42"));
  // The refusals come from different steps: 0 parses but is not positive, signs and the dot are
  // not digits, the empty string fails at once, and the last value has 20 digits, one more than
  // the limit that keeps the conversion in range.
  for (const char* refused : {"0", "-3", "+4", "4.0", "", "99999999999999999999"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(numeric.NormalizeSessionID(refused).error().Message(),
              "invalid remote session identity");
  }
  CLIBindingRules opaque{.session_id = "opaque"};
  // Only the outer white space goes; the space inside an opaque identity is part of it.
  EXPECT_THAT(opaque.NormalizeSessionID("  abc def "), pluvo::testsupport::IsOkAndHolds("abc def"));
  // The limit is inclusive: 512 bytes pass and 513 do not.
  EXPECT_FALSE(opaque.NormalizeSessionID(std::string(513, 'a')).ok());
  EXPECT_TRUE(opaque.NormalizeSessionID(std::string(512, 'a')).ok());

  CLIBindingRules projects{
      .account_pattern = "^[a-z]+$", .canvas_pattern = "^c[0-9]+$", .project_max_bytes = 8};
  // The project key uses all 8 permitted bytes, so the ninth byte in long_key is enough to refuse
  // it.
  ProjectBinding binding{.account_key = "acct", .project_key = "12345678", .canvas_id = "c1"};
  EXPECT_TRUE(projects.ValidProject(binding));
  ProjectBinding negative_team = binding;
  negative_team.team_id = -1;
  ProjectBinding long_key = binding;
  long_key.project_key = "123456789";
  ProjectBinding other_canvas = binding;
  other_canvas.canvas_id = "x1";
  // Each copy differs from the accepted binding in one field, so a refusal can only come from that
  // field.
  for (const ProjectBinding& refused : {negative_team, long_key, other_canvas}) {
    EXPECT_FALSE(projects.ValidProject(refused));
  }
}

TEST(CLIContractTest, CompatibleStorage) {
  // Copies the declaration out of the temporary manifest, which is gone after this statement.
  CLIHostServices installed = *CLIManifest().generation->host_services->cli;
  CLIHostServices no_identity = installed;
  no_identity.login.identity_key.clear();
  CLIHostServices other_key = installed;
  other_key.projects->key = "generation.acme-cli.elsewhere";
  CLIHostServices new_rules = installed;
  new_rules.projects->rules->project_max_bytes = 128;
  new_rules.defaults.clear();
  new_rules.profile.environment.clear();
  CLIHostServices with_sessions = installed;
  // Only the presence of the binding matters here, since the comparison returns before it looks
  // inside.
  with_sessions.sessions = CLIBinding{.service = "account-project-sessions@1"};
  EXPECT_TRUE(CompatibleCLIStorage(std::nullopt, std::nullopt));
  EXPECT_FALSE(CompatibleCLIStorage(installed, std::nullopt));
  // The argument order matters: the installed side lacks the identity key and takes the
  // candidate's. Swapped, a set key would be compared with an empty one.
  EXPECT_TRUE(CompatibleCLIStorage(no_identity, installed));
  EXPECT_FALSE(CompatibleCLIStorage(installed, other_key));
  // Rules, defaults and profile variables are blanked on both sides before the comparison, so
  // raising the project limit from 64 to 128 bytes leaves the storage compatible.
  EXPECT_TRUE(CompatibleCLIStorage(installed, new_rules));
  EXPECT_FALSE(CompatibleCLIStorage(installed, with_sessions));
}

// An official connection integration: snapshots of its own store, one family per kind.
Manifest ConnectionManifest() {
  Manifest m = LocalImageProvider();
  m.id = "quorvel.comfy";
  m.host_integration = "comfy";
  Descriptor& d = *m.generation;
  // Replaces the base fixture's descriptor through the reference, so any routes, fields and
  // credentials it had are gone; the connection contract requires those lists to be empty.
  d = Descriptor{};
  d.request_validation = "rpc";
  d.id = "comfy";
  d.dynamic = true;
  d.async_state_version = 1;
  // This store id must equal both the descriptor id and the store id in m.connections below.
  d.host_services = HostServicesDeclaration{
      .connections = ConnectionBinding{.service = "connection-snapshots@1", .store_id = "comfy"}};
  d.connection_catalog = ConnectionCatalogDeclaration{
      .kinds = {"image"}, .refresh_interval_seconds = 60, .refresh_timeout_seconds = 30};
  d.queue_policy = QueuePolicy{
      .scope = "connection", .max_concurrent = 1, .target_limits = "connection-snapshots@1"};
  d.catalog.providers = {{.id = "comfy", .label = "Comfy", .provider_type = "official"}};
  // The family id has to be the descriptor id, a dot and the kind, with one family for each kind
  // listed in the connection catalog.
  d.catalog.families = {{.id = "comfy.image", .label = "Comfy", .kind = "image"}};
  m.connections = modelplugins::pluginapi::ConnectionManagement{
      .service = "plugin-connections@1", .store_id = "comfy", .list = "list"};
  return m;
}

TEST(ConnectionContractTest, Declarations) {
  struct Case {
    const char* name;
    std::function<void(Descriptor&)> change;
    std::string error;
  };
  // The numeric cases sit one past a limit: 129 against 128 concurrent tasks, and 121 against 120
  // seconds of refresh timeout. The foreign store fails in the first check because m.connections
  // still names the original store.
  const std::vector<Case> cases = {
      {"valid", [](Descriptor&) {}, ""},
      {"family named in the plural",
       [](Descriptor& d) { d.catalog.families[0].id = "comfy.images"; },
       "invalid connection family declaration"},
      {"129 concurrent", [](Descriptor& d) { d.queue_policy->max_concurrent = 129; },
       "connection queues must preserve instance scope and saved limits"},
      {"static routes", [](Descriptor& d) { d.catalog.routes = {ImageRoute("comfy.x")}; },
       "invalid connection catalog declaration"},
      {"refresh timeout 121",
       [](Descriptor& d) { d.connection_catalog->refresh_timeout_seconds = 121; },
       "invalid connection catalog declaration"},
      {"two providers",
       [](Descriptor& d) { d.catalog.providers.push_back(d.catalog.providers[0]); },
       "invalid connection catalog ownership"},
      {"synchronous", [](Descriptor& d) { d.synchronous = true; },
       "unsupported connection execution contract"},
      {"store of another owner",
       [](Descriptor& d) { d.host_services->connections->store_id = "other"; },
       "unsupported connection execution contract"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest manifest = ConnectionManifest();
    // The cases edit only the descriptor, so m.connections keeps its valid values throughout the
    // table.
    c.change(*manifest.generation);
    EXPECT_EQ(internal::ValidateConnectionContract(manifest).Message(), c.error);
  }
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
