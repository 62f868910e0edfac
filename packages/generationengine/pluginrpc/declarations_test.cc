/*
 * Drives ValidateContributions through a table and ValidateManagement through direct calls.
 * Builders produce manifests that pass, and each row edits one just before its check, so rows
 * share no state. An empty error text means accepted; otherwise the full message is compared,
 * which also pins down which rule answers first when several are broken.
 */
#include "packages/generationengine/pluginrpc/declarations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/manifest_fixtures.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

namespace api = modelplugins::pluginapi;
using testing::ImageRoute;
using testing::LocalImageProvider;
using testing::Text;

// The official package of the hosted custom-API definition.
Manifest ProfilePackage() {
  Manifest m;
  m.schema_version = 4;
  m.id = "quorvel.custom-api";
  m.host_integration = "custom-api";
  m.capabilities = {"agent", "text"};
  // Taken from the hosted definition itself, so the identity comparison in CheckConnector holds
  // until a row changes a field.
  m.contributions = api::Hosted("custom-api");
  return m;
}

// Has neither a descriptor nor an agent service, so validation ends right after the tool checks.
Manifest ToolPackage() {
  Manifest m;
  m.schema_version = 4;
  m.id = "acme.tools";
  m.entrypoint = "bin/tools";
  m.capabilities = {"agent"};
  m.contributions = api::Contributions{
      .agent = api::AgentContribution{
          .tools = api::AgentToolsContribution{.service = "agent-tools@1",
                                               .tools = {{.id = "lookup",
                                                          .title = Text("Lookup"),
                                                          .description = Text("Looks up"),
                                                          .scope = "both",
                                                          .input = {.type = "object"},
                                                          .timeout_seconds = 10}}}}};
  return m;
}

// Relies on max_tokens being the first text parameter of the hosted definition; the rows that edit
// index 1 or erase the first entry depend on the same order.
api::Parameter& Tokens(Manifest& m) { return m.contributions->text->parameters[0]; }

TEST(ContributionDeclarationsTest, Rules) {
  struct Case {
    const char* name;
    std::function<Manifest()> manifest;
    bool official;
    std::string error;
  };
  // Returns a function that builds the manifest when the row runs. The edit is captured by value
  // because the parameter is gone by then.
  auto profile = [](std::function<void(Manifest&)> change) {
    return [change] {
      Manifest m = ProfilePackage();
      change(m);
      return m;
    };
  };
  // Same wrapper over the local image provider, which the "executor package" row shows to pass
  // unedited.
  auto executor = [](std::function<void(Manifest&)> change) {
    return [change] {
      Manifest m = LocalImageProvider();
      change(m);
      return m;
    };
  };
  // Adds a chat route at index 1 and everything that must agree with it: the stream list, the
  // streaming flag, the capabilities and a text contribution equal to the one derived from the
  // descriptor. Leaving out the contribution would fail the route check, since its kind would have
  // no capability.
  auto streaming_text = [](Manifest& m) {
    ModelRoute chat = ImageRoute("acme.images.chat");
    chat.kind = "text";
    m.generation->catalog.routes.push_back(chat);
    m.generation->catalog.text_stream_routes = {"acme.images.chat"};
    m.generation->streaming = true;
    m.capabilities = {"text", "image"};
    m.contributions->text = api::GenerationContribution{.service = "plugin-rpc@1",
                                                        .provider_id = "acme.images",
                                                        .catalog_source = "generation@1",
                                                        .streaming = true};
  };
  const std::vector<Case> cases = {
      {"local pi account only",
       [] {
         Manifest m = ToolPackage();
         // Replaces the whole agent, tools included. With no descriptor and a service closed to
         // local packages, the local rule answers before the connection fields are looked at.
         m.contributions->agent = api::AgentContribution{.engine = "pi",
                                                         .service = "pi-account@1",
                                                         .connection_id = "x",
                                                         .native_provider = "x",
                                                         .runtime_route = "x"};
         return m;
       },
       false, "local plugins may only contribute their own generation or Agent tool capabilities"},
      {"tool-only package", ToolPackage, false, ""},
      {"tool-only package with an image contribution",
       [] {
         Manifest m = ToolPackage();
         // The capability list is extended along with the contribution, so the row gets past the
         // contributions' own validation to the tool-only rule.
         m.capabilities = {"agent", "image"};
         m.contributions->image = api::GenerationContribution{.service = "plugin-rpc@1",
                                                              .provider_id = "acme.tools",
                                                              .catalog_source = "generation@1"};
         return m;
       },
       false, "tool-only packages cannot claim model or account services"},
      {"profile package", ProfilePackage, true, ""},
      {"profile package installed locally", ProfilePackage, false,
       "local plugins may only contribute their own generation or Agent tool capabilities"},
      {"connector with another runtime route",
       profile([](Manifest& m) { m.contributions->agent->runtime_route_prefix = "other/"; }), true,
       "hosted connection is outside its granted ownership"},
      {"responses mapped to completions", profile([](Manifest& m) {
         // Completions calls for "chat-completions" on the text side, so the pairing loop refuses
         // this before the later check for the two saved protocols is reached.
         m.contributions->agent->protocols["responses"] = "openai-completions";
       }),
       true, "unsupported profile protocol"},
      {"max tokens 10000001", profile([](Manifest& m) { Tokens(m).max = 10000001; }), true,
       "invalid token parameter"},
      {"fractional token minimum", profile([](Manifest& m) { Tokens(m).min = 1.5; }), true,
       "invalid token parameter"},
      {"temperature up to 2.5",
       profile([](Manifest& m) { m.contributions->text->parameters[1].max = 2.5; }), true,
       "invalid temperature parameter"},
      {"no token limit", profile([](Manifest& m) {
         // Only temperature is left. It is valid by itself, so the loop finishes and the missing
         // limit is what gets reported.
         m.contributions->text->parameters.erase(m.contributions->text->parameters.begin());
       }),
       true, "token limit declaration missing"},
      {"executor package", executor([](Manifest&) {}), false, ""},
      {"executor contribution with a label",
       executor([](Manifest& m) { m.contributions->image->label = Text("Images"); }), false,
       "generation capability does not match its executor catalog"},
      {"executor contribution not asynchronous", executor([](Manifest& m) {
         // The state version makes the asynchronous route executable, so CheckRoutes passes. The
         // contribution still claims no asynchronous work and differs from the derived one.
         m.generation->catalog.routes[0].async = true;
         m.generation->async_state_version = 1;
       }),
       false, "generation capability does not match its executor catalog"},
      {"asynchronous route and contribution", executor([](Manifest& m) {
         // The accepted counterpart: route, state version, synchronous flag and contribution all
         // change together.
         m.generation->catalog.routes[0].async = true;
         m.generation->async_state_version = 1;
         m.generation->synchronous = false;
         m.contributions->image->asynchronous = true;
       }),
       false, ""},
      {"streamed text route", executor(streaming_text), false, ""},
      {"streamed text route marked asynchronous", executor([&](Manifest& m) {
         streaming_text(m);
         // Index 1 is the chat route just added. The state version below lets it pass as
         // executable, so the refusal comes from the stream check and not from the route loop.
         m.generation->catalog.routes[1].async = true;
         m.generation->async_state_version = 1;
       }),
       false, "invalid text stream route"},
      {"duplicate route", executor([](Manifest& m) {
         // An exact copy has a valid identity, so only the repeated id can fail.
         m.generation->catalog.routes.push_back(m.generation->catalog.routes[0]);
       }),
       false, "duplicate RPC route"},
      {"concurrency kind without a contribution",
       executor([](Manifest& m) { m.generation->concurrency_kinds = {"video"}; }), false,
       "concurrency kind has no generation capability"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default Error is expected to have an empty message, which lets one comparison cover
    // accepted and refused rows.
    EXPECT_EQ(internal::ValidateContributions(c.manifest(), c.official).Message(), c.error);
  }
}

TEST(ContributionDeclarationsTest, Management) {
  // The runtime lists two projects, one with the package prefix and one without, so the cases
  // below can vary the managed resources alone.
  auto managed = [](std::vector<std::string> resources) {
    Manifest m = LocalImageProvider();
    m.management = api::ToolManagement{
        .service = "plugin-management@1",
        .view = "view",
        .actions =
            {{.id = "view", .input = {.type = "object"}, .read_only = true, .timeout_seconds = 10}},
        .resource_ids = std::move(resources),
        .runtime = api::ToolRuntimeResources{.catalog_path = "runtime",
                                             .project_ids = {"acme.images.comfy", "comfy"}}};
    return m;
  };
  PLUVO_EXPECT_OK(internal::ValidateManagement(managed({"acme.images.comfy"}), false));
  // "comfy" is a listed project, so what fails is the missing "acme.images." prefix required of
  // local packages.
  EXPECT_EQ(internal::ValidateManagement(managed({"comfy"}), false).Message(),
            "management resource is outside plugin ownership");
  // Official packages skip the prefix rule, but the id must still be a runtime project or the
  // managed resource.
  EXPECT_EQ(internal::ValidateManagement(managed({"undeclared"}), true).Message(),
            "management resource is outside plugin ownership");
  // Holds no resources, leaving the cleared entrypoint as the only change under test.
  Manifest without_executable = managed({});
  without_executable.entrypoint.clear();
  EXPECT_EQ(internal::ValidateManagement(without_executable, false).Message(),
            "management requires an executable");
  Manifest connections_only = LocalImageProvider();
  // An empty declaration is enough: without management the check returns before reading any of its
  // fields.
  connections_only.connections = api::ConnectionManagement{};
  EXPECT_EQ(internal::ValidateManagement(connections_only, false).Message(),
            "connections require plugin management");
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
