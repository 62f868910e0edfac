/*
 * Checks host compatibility from two sides. The first test breaks a copy of the local image
 * fixture in one way per table row and compares the exact refusal from CheckHost. The second feeds
 * RequirementsFor growing sets of declarations, from none to a descriptor with contributions and
 * extras, and then pins the host's own service list. Both build on the same fixture, so a change
 * to its services or descriptor can shift expectations in either test.
 */
#include "packages/generationengine/pluginrpc/host_compat.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/errors.h"
#include "packages/generationengine/pluginrpc/manifest_fixtures.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

namespace api = modelplugins::pluginapi;
using testing::LocalImageProvider;

TEST(HostCompatTest, CheckHost) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    // Empty means the check must succeed, since the loop compares it with the message of the
    // returned error.
    std::string error;
    // Stays false for malformed requirements: they are refused too, but must not match the shared
    // error, which is kept for well-formed needs this host cannot meet.
    bool shared = false;  // recognisable as the unsupported-host error
  };
  const std::string unsupported = "plugin requires unsupported host capabilities";
  const std::vector<Case> cases = {
      {"valid", [](Manifest&) {}, ""},
      {"schema 5", [](Manifest& m) { m.schema_version = 5; },
       unsupported + ": 声明 v5 不受支持，请使用匹配的插件与 Pluvo 版本 / Manifest v5 is "
                     "unsupported; use matching plugin and Pluvo versions",
       true},
      {"rpc 2", [](Manifest& m) { m.requires_->rpc = 2; }, unsupported + ": RPC v2", true},
      {"rpc 0", [](Manifest& m) { m.requires_->rpc = 0; }, "invalid host requirements"},
      {"rpc 10000", [](Manifest& m) { m.requires_->rpc = 10000; }, "invalid host requirements"},
      {"no requirements", [](Manifest& m) { m.requires_.reset(); }, "invalid host requirements"},
      {"33 services",
       [](Manifest& m) {
         // The loop tests the list's size and not i, so the list ends at 33 however many services
         // the fixture brings. The added names are distinct and well formed, which leaves the
         // count as the reason for refusal.
         for (int i = 0; m.requires_->services.size() < 33; ++i) {
           m.requires_->services.push_back("extra" + std::to_string(i) + "@1");
         }
       },
       "invalid host requirements"},
      {"leading zero", [](Manifest& m) { m.requires_->services.push_back("plugin-rpc@01"); },
       "invalid or repeated host service requirement"},
      {"capital letter", [](Manifest& m) { m.requires_->services.push_back("Plugin-rpc@1"); },
       "invalid or repeated host service requirement"},
      {"repeated", [](Manifest& m) { m.requires_->services.push_back("plugin-rpc@1"); },
       "invalid or repeated host service requirement"},
      {"owned contract not listed",
       [](Manifest& m) { std::erase(m.requires_->services, "owned-contract@1"); },
       unsupported + ": missing host service requirement: owned-contract@1", true},
      {"unneeded but offered", [](Manifest& m) { m.requires_->services.push_back("pricing@1"); },
       ""},
      {"not offered by this host",
       [](Manifest& m) { m.requires_->services.push_back("teleport@1"); },
       unsupported + ": \"teleport@1\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each row keeps one row's change from reaching the next.
    Manifest manifest = LocalImageProvider();
    c.change(manifest);
    Error err = manifest.CheckHost(DefaultHostSupport());
    EXPECT_EQ(err.Message(), c.error);
    // Compares in both directions, so a malformed manifest reported as an unsupported host fails
    // here as well.
    EXPECT_EQ(Is(err, ErrUnsupportedHost()), c.shared);
  }
  // A well-formed requirement this host lacks still passes the manifest's own rules.
  Manifest elsewhere = LocalImageProvider();
  elsewhere.requires_->services.push_back("teleport@1");
  PLUVO_EXPECT_OK(elsewhere.Validate(false));
}

TEST(HostCompatTest, RequirementsFor) {
  Descriptor descriptor = *LocalImageProvider().generation;
  // Comparing whole vectors pins the order as well as the content, and shows what the descriptor
  // needs with no contributions.
  EXPECT_EQ(RequirementsFor(&descriptor, nullptr, {}).services,
            (std::vector<std::string>{"capabilities@1", "catalog-presentation@1", "generation@1",
                                      "owned-contract@1", "plugin-rpc@1"}));
  EXPECT_EQ(RequirementsFor(nullptr, nullptr, {}).rpc, 1);

  descriptor.estimation = true;
  // Only the storage service is set. ArtifactStorage::Validate would refuse the empty namespace
  // and kinds, but deriving requirements needs no valid declaration.
  descriptor.host_services = HostServicesDeclaration{
      .artifacts = true,
      .artifact_storage = ArtifactStorage{.service = "generation-artifacts@1"},
      .app_metadata = true};
  api::Contributions contributions{
      .agent =
          api::AgentContribution{
              .tools =
                  api::AgentToolsContribution{
                      .service = "agent-tools@1",
                      .tools = {{.id = "t", .confirmation = api::ToolConfirmation{}}},
                      .host_services = {"media-tools@1"},
                      .runtime = api::ToolRuntimeResources{}},
              .service = "provider-settings@1"},
      .image = api::GenerationContribution{
          .concurrency = true, .service = "plugin-rpc@1", .catalog_source = "generation@1"}};
  std::vector<std::string> services =
      RequirementsFor(&descriptor, &contributions, {"plugin-management@1"}).services;
  std::set<std::string> sorted(services.begin(), services.end());
  // A set sorts and drops duplicates, so equality proves the result was already sorted and
  // distinct. The input does repeat itself: the descriptor alone yields plugin-rpc@1, and the
  // image contribution names it again.
  EXPECT_EQ(std::vector<std::string>(sorted.begin(), sorted.end()), services);
  for (const char* needed :
       {"agent-connections@1", "agent-settings-connectors@1", "agent-tool-confirmation@1",
        "agent-tools@1", "application-metadata@1", "generation-artifacts@1",
        "generation-concurrency@1", "media-tools@1", "owned-artifact-storage@1",
        "plugin-management@1", "pricing@1", "provider-settings@1", "runtime-catalog@1"}) {
    SCOPED_TRACE(needed);
    EXPECT_TRUE(sorted.contains(needed));
  }
  // A contribution without a service asks for the empty service, which no manifest can list.
  api::Contributions blank{.text = api::GenerationContribution{}};
  // The empty string sorts before any other, hence index 0.
  EXPECT_EQ(RequirementsFor(nullptr, &blank, {}).services[0], "");

  const std::vector<std::string>& offered = DefaultHostSupport().services;
  // Equal list and set sizes rule out duplicates. Adding or removing a host service means changing
  // both counts.
  EXPECT_EQ(offered.size(), 41u);
  EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()).size(), 41u);
  // The first and last entries show the list is not alphabetical, unlike the result of
  // RequirementsFor.
  EXPECT_EQ(offered.front(), "generation-concurrency@1");
  EXPECT_EQ(offered.back(), "connection-store@1");
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
