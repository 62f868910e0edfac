/*
 * Runs the catalog check over a table of single edits to an accepted catalog, then builds
 * partitions from a client with three connections. No load function is called, so no plug-in
 * process is needed. Error texts are compared in full, so rewording a message means changing its
 * row.
 */
#include "packages/generationengine/pluginrpc/connection_partitions.h"

#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/manifest_fixtures.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

// Declares image as the only connection kind, which is what makes the video row fail.
Descriptor PartitionedDescriptor() {
  Descriptor d = *testing::LocalImageProvider().generation;
  d.connection_catalog = ConnectionCatalogDeclaration{.kinds = {"image"}};
  return d;
}

// Asynchronous and targeted at c1, the two properties that the first failing rows undo one at a
// time.
ModelRoute PartitionRoute() {
  ModelRoute route = testing::ImageRoute("acme.images.c1.flux");
  route.execution_target_id = "c1";
  route.async = true;
  return route;
}

TEST(ConnectionPartitionsTest, PartitionCatalogRules) {
  struct Case {
    std::string name;
    std::function<void(ModelCatalog&)> change;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"accepted", [](ModelCatalog&) {}, ""},
      {"synchronous route", [](ModelCatalog& c) { c.routes[0].async = false; },
       "plugin catalog route capability or target mismatch"},
      {"another connection", [](ModelCatalog& c) { c.routes[0].execution_target_id = "c2"; },
       "plugin catalog route capability or target mismatch"},
      {"2,049 routes", [](ModelCatalog& c) { c.routes.resize(2049, c.routes[0]); },
       "实例工作流目录无效 / Invalid instance workflow catalog"},
      {"foreign provider", [](ModelCatalog& c) { c.providers = {{.id = "other"}}; },
       "plugin catalog provider mismatch"},
      {"unknown family", [](ModelCatalog& c) { c.families = {{.id = "x", .kind = "image"}}; },
       "plugin catalog family mismatch"},
      {"video version",
       [](ModelCatalog& c) {
         // The kind alone decides this row: video is not among the declared kinds, whatever the
         // family.
         c.versions = {{.id = "v", .family_id = "acme.images.flux", .kind = "video"}};
       },
       "plugin catalog version capability mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh catalog for every row keeps one edit from reaching the next.
    ModelCatalog fetched;
    fetched.routes = {PartitionRoute()};
    c.change(fetched);
    Result<ModelCatalog> out = ConnectionPartitionCatalog("c1", fetched, PartitionedDescriptor());
    if (c.want.empty()) {
      PLUVO_ASSERT_OK(out);
      EXPECT_EQ(out->routes.size(), 1u);
      EXPECT_TRUE(out->providers.empty());
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().Message(), c.want);
    }
  }
  EXPECT_FALSE(ConnectionPartitionCatalog("c1", std::nullopt, PartitionedDescriptor()).ok());
}

TEST(ConnectionPartitionsTest, OnePartitionPerOwnConnectionWithItsRevision) {
  std::vector<Connection> connections = {
      {.id = "c1",
       .plugin_id = "acme.images",
       .label = "A",
       .endpoint = "https://a",
       .enabled = true},
      {.id = "x", .plugin_id = "other", .label = "X"},
      {.id = "c2", .plugin_id = "acme.images", .label = "B", .endpoint = "https://b"}};
  // The path need not exist, since building partitions never starts the executable.
  Client client{.executable = "/nonexistent"};
  // Captured by reference, so the relabelling further down is visible to the next
  // ConnectionPartitions call.
  client.connections = [&] { return connections; };
  std::vector<CatalogPartition> parts = ConnectionPartitions(client, PartitionedDescriptor());
  // The connection of the other plug-in is dropped, which puts c2 at index 1.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].target_id, "c1");
  EXPECT_FALSE(parts[0].disabled);
  // c2 leaves enabled unset and is expected to come out disabled.
  EXPECT_TRUE(parts[1].disabled);
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(parts[0].revision.size(), 64u);
  std::string before = parts[0].revision;
  connections[0].label = "A2";
  EXPECT_NE(ConnectionPartitions(client, PartitionedDescriptor())[0].revision, before);
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
