// Which installed plug-ins the model connections see as agent declarations, and what a
// declaration carries of the plug-in's interface part.
#include "services/server/internal/app/plugin_declarations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pluvo::app {
namespace {

namespace mp = service::pluginstore;

// Builds a record that is enabled and ready unless told otherwise, so a test case names just the
// property it varies. The nested optionals are filled from the outside in, because the arrow on an
// empty optional is undefined.
mp::Installation AgentPlugin(const std::string& id, int64_t schema, std::string service,
                             std::string_view mode = mp::kModeEnabled,
                             std::string_view state = mp::kStateReady) {
  mp::Installation record;
  record.manifest.id = id;
  record.manifest.schema_version = schema;
  record.manifest.contributions.emplace();
  record.manifest.contributions->agent.emplace();
  record.manifest.contributions->agent->service = std::move(service);
  record.mode = std::string(mode);
  record.state = std::string(state);
  return record;
}

// The refused entries sit between two accepted ones, so the result shows both the filter and that
// the input order is kept.
TEST(PluginAgentDeclarationsTest, OnlyUsableCurrentPluginsWithAConnectorService) {
  mp::Installation branded = AgentPlugin("a.branded", 4, "model-profiles@1");
  branded.manifest.ui.emplace();
  branded.manifest.ui->icon = {.data = "data:image/png;base64,AA==", .monochrome = true};
  branded.manifest.ui->model_families["fam"] = {
      .icon = {.data = "data:image/png;base64,BB==", .monochrome = false},
      .label = {{"en", "Family"}}};
  mp::Installation no_agent = AgentPlugin("f.image-only", 4, "");
  // Drops the whole agent part, not just its service, so the filter has to test the optional
  // before reading through it.
  no_agent.manifest.contributions->agent.reset();
  // Entries b, d and e each miss on one property: b has schema 3 where the accepted ones have 4, d
  // is ready but disabled, and e is enabled but failed.
  const std::vector<mp::Installation> installed = {
      branded,
      AgentPlugin("b.schema3", 3, "model-profiles@1"),
      AgentPlugin("c.tools-only", 4, ""),
      AgentPlugin("d.disabled", 4, "pi-account@1", mp::kModeDisabled),
      AgentPlugin("e.failed", 4, "pi-account@1", mp::kModeEnabled, mp::kStateFailed),
      no_agent,
      AgentPlugin("g.plain", 4, "pi-account@1"),
  };
  std::vector<service::providerconnection::models::AgentDeclaration> declared =
      PluginAgentDeclarations(installed);
  // Two of the seven remain, a.branded and g.plain. This is an assertion that stops the test, as
  // the lines below index the result.
  ASSERT_EQ(declared.size(), 2u);
  EXPECT_EQ(declared[0].plugin_id, "a.branded");
  EXPECT_EQ(declared[0].icon, "data:image/png;base64,AA==");
  EXPECT_TRUE(declared[0].monochrome);
  ASSERT_EQ(declared[0].model_families.count("fam"), 1u);
  EXPECT_EQ(declared[0].model_families.at("fam").icon, "data:image/png;base64,BB==");
  EXPECT_EQ(declared[0].model_families.at("fam").label.at("en"), "Family");
  // Stops the test when the agent part is absent, since the next line reads through it.
  ASSERT_TRUE(declared[0].contributions.agent.has_value());
  EXPECT_EQ(declared[0].contributions.agent->service, "model-profiles@1");
  // This plug-in never had its interface part set, so building its declaration must cope with that
  // optional being empty.
  EXPECT_EQ(declared[1].plugin_id, "g.plain");
  EXPECT_EQ(declared[1].icon, "");
  EXPECT_TRUE(declared[1].model_families.empty());
}

}  // namespace
}  // namespace pluvo::app
