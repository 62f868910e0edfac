/*
 * Checks that catalogs gain the manifest's brands and translations without losing what the
 * executor supplied. PlainCatalog plays the executor's report and Presented the manifest, and
 * their labels and ids are chosen to overlap in some places and to miss in others. The first test
 * calls DecorateCatalog directly, with and without ui; the second goes through WithPresentation
 * and runs the wrapped loaders.
 */
#include "packages/generationengine/pluginrpc/presentation.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/manifest_fixtures.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

using testing::LocalImageProvider;
using testing::Text;

// Builds a new catalog on each call, so a test can compare against a second copy to prove that its
// input was left alone.
ModelCatalog PlainCatalog() {
  ModelCatalog catalog = LocalImageProvider().generation->catalog;
  // The label "Fast" is also in the manifest's table, so this family shows that its own
  // translations block the lookup.
  catalog.families.push_back({.label_translations = {{"en", "Own fast"}},
                              .id = "acme.images.own",
                              .label = "Fast",
                              .kind = "image"});
  // "Fast" appears again as an option and as a group label, both without translations, so one
  // table entry has to fill two different kinds of label.
  catalog.routes[0].params = {{.name = "size",
                               .label = "Size",
                               .type = "select",
                               .options = {{.label = "Fast", .value = "s"}},
                               .help = "Output size"}};
  catalog.routes[0].param_groups = {{.id = "main", .label = "Fast"}};
  // The icon is there to be overwritten and the type label to survive, which tells a merge by
  // field from a replacement of the whole record.
  catalog.providers[0].presentation =
      ProviderPresentation{.icon = "executor-icon", .type_label = {{"en", "Cloud"}}};
  return catalog;
}

Manifest Presented() {
  Manifest m = LocalImageProvider();
  m.ui->icon = {.data = "data:image/png;base64,AAAA", .monochrome = true};
  m.ui->catalog_labels = {{"Fast", {{"en", "Fast"}, {"zh-CN", "快速"}}},
                          {"Size", {{"en", "Size"}, {"zh-CN", "尺寸"}}},
                          {"Output size", {{"en", "Output size"}, {"zh-CN", "输出尺寸"}}}};
  // Only the flux family has a brand; "acme.images.own" is left out so that the lookup can also
  // miss.
  m.ui->model_families = {
      {"acme.images.flux",
       {.icon = {.data = "data:image/png;base64,BBBB"}, .label = Text("Flux")}}};
  return m;
}

TEST(PresentationTest, Decorate) {
  ModelCatalog plain = PlainCatalog();
  ModelCatalog decorated = DecorateCatalog(plain, Presented());
  EXPECT_EQ(plain, PlainCatalog());  // the input is never changed

  // A family with its own translations keeps them.
  EXPECT_EQ(decorated.families[1].label_translations, (Translations{{"en", "Own fast"}}));
  const ModelRoute& route = decorated.routes[0];
  EXPECT_EQ(route.params[0].label_translations.at("zh-CN"), "尺寸");
  EXPECT_EQ(route.params[0].help_translations.at("zh-CN"), "输出尺寸");
  EXPECT_EQ(route.params[0].options[0].label_translations.at("zh-CN"), "快速");
  EXPECT_EQ(route.param_groups[0].label_translations.at("zh-CN"), "快速");
  EXPECT_TRUE(decorated.families[0].label_translations.empty());  // "Flux" has no entry

  const ProviderPresentation& provider = *decorated.providers[0].presentation;
  EXPECT_EQ(provider.icon, "data:image/png;base64,AAAA");
  EXPECT_TRUE(provider.monochrome);
  EXPECT_EQ(provider.label, Presented().name);
  // The manifest has no type label to offer, so the executor's must still be here.
  EXPECT_EQ(provider.type_label, (Translations{{"en", "Cloud"}}));
  ASSERT_TRUE(route.presentation && route.presentation->brand && route.presentation->model_brand);
  EXPECT_EQ(route.presentation->brand->icon, "data:image/png;base64,AAAA");
  EXPECT_EQ(route.presentation->model_brand->icon, "data:image/png;base64,BBBB");
  EXPECT_EQ(route.presentation->model_brand->label, Text("Flux"));

  // A route of a family without a brand keeps an absent model brand.
  ModelCatalog other = plain;
  // This family exists in the catalog but not in the manifest's model_families, so the route gets
  // a provider brand and no model brand.
  other.routes[0].family_id = "acme.images.own";
  EXPECT_FALSE(DecorateCatalog(other, Presented()).routes[0].presentation->model_brand);

  // Without ui the brand still comes from the name, with no icon and no translations.
  Manifest bare = Presented();
  bare.ui.reset();
  ModelCatalog unbranded = DecorateCatalog(plain, bare);
  // The executor reported "executor-icon", so an empty icon shows that the overwrite happens even
  // when the manifest has none to give.
  EXPECT_EQ(unbranded.providers[0].presentation->icon, "");
  EXPECT_EQ(unbranded.routes[0].presentation->brand->label, bare.name);
  EXPECT_TRUE(unbranded.routes[0].params[0].label_translations.empty());
}

TEST(PresentationTest, WrapsLoaders) {
  Error unreachable("vendor unreachable");
  Plugin plugin{.id = "acme.images", .catalog = PlainCatalog()};
  plugin.catalog_source =
      CatalogSource{.label = "vendor",
                    .load = [](const Context&) -> Result<ModelCatalog> { return PlainCatalog(); }};
  // One partition has a loader that fails and the other has no loader, the two cases in which a
  // wrapper has no catalog to decorate.
  plugin.catalog_partitions = [unreachable] {
    CatalogPartition failing{.target_id = "c1"};
    failing.source.load = [unreachable](const Context&) -> Result<ModelCatalog> {
      return unreachable;
    };
    return std::vector<CatalogPartition>{failing, CatalogPartition{.target_id = "c2"}};
  };
  Manifest manifest = Presented();
  Plugin presented = WithPresentation(plugin, manifest);
  manifest.ui->icon.data = "changed later";  // the wrapper keeps its own copy

  EXPECT_TRUE(presented.catalog.routes[0].presentation.has_value());
  // This icon check runs after the caller's manifest was edited, so "AAAA" in the result proves
  // that the loader reads the copy.
  Result<ModelCatalog> loaded = presented.catalog_source->load(Context());
  PLUVO_ASSERT_OK(loaded);
  EXPECT_EQ(loaded->routes.size(), PlainCatalog().routes.size());
  EXPECT_EQ(loaded->providers[0].presentation->icon, "data:image/png;base64,AAAA");

  std::vector<CatalogPartition> partitions = presented.catalog_partitions();
  ASSERT_EQ(partitions.size(), 2u);
  Result<ModelCatalog> failed = partitions[0].source.load(Context());
  // Compares the identity of the error and not just its text, so a wrapper that built a new error
  // with the same message would not pass.
  EXPECT_TRUE(Is(failed.error(), unreachable));
  EXPECT_FALSE(partitions[1].source.load);  // nothing to wrap
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
