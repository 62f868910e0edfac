/*
 * Copies a plug-in's catalog and fills in the brand, model brands and label translations that the
 * manifest supplies. DecorateCatalog does the work on a clone; WithPresentation applies it at once
 * to the static catalog and again after each successful load through a wrapped loader. The
 * wrappers share one immutable manifest copy, so later changes to the caller's manifest do not
 * reach them. Translations, route brands and model brands already present are kept, while a
 * provider's icon, monochrome flag and label are overwritten.
 */
#include "packages/generationengine/pluginrpc/presentation.h"

#include <memory>

namespace pluvo::generationengine::pluginrpc {
namespace {

using LabelTable = std::map<std::string, LocalizedText>;

// Fills a missing translation from the manifest's table, keyed by the untranslated text.
void Fill(Translations& translations, const std::string& text, const LabelTable& labels) {
  // Existing translations win as a whole and are not merged: a label that has only "en" does not
  // gain the table's "zh-CN".
  if (!translations.empty()) return;
  auto found = labels.find(text);
  if (found != labels.end()) translations = found->second;
}

void Translate(ModelCatalog& catalog, const LabelTable& labels) {
  for (ModelFamily& family : catalog.families) {
    Fill(family.label_translations, family.label, labels);
  }
  for (ModelVersion& version : catalog.versions) {
    Fill(version.label_translations, version.label, labels);
  }
  for (ModelRoute& route : catalog.routes) {
    Fill(route.label_translations, route.label, labels);
    for (ParamSpec& param : route.params) {
      Fill(param.label_translations, param.label, labels);
      Fill(param.help_translations, param.help, labels);
      for (ParamOption& option : param.options) {
        Fill(option.label_translations, option.label, labels);
      }
    }
    for (RouteParamGroup& group : route.param_groups) {
      Fill(group.label_translations, group.label, labels);
    }
  }
}

}  // namespace

ModelCatalog DecorateCatalog(const ModelCatalog& catalog, const Manifest& manifest) {
  ModelCatalog out = catalog.Clone();
  ProviderPresentation brand{.label = manifest.name};
  const UI* ui = manifest.ui ? &*manifest.ui : nullptr;
  if (ui != nullptr) {
    brand.icon = ui->icon.data;
    brand.monochrome = ui->icon.monochrome;
    Translate(out, ui->catalog_labels);
  }
  // The fields are set one by one because assigning the whole brand would wipe others the executor
  // reported, such as type_label. Without ui the brand's icon is empty and still replaces the
  // reported one.
  for (ProviderInfo& provider : out.providers) {
    if (!provider.presentation) provider.presentation.emplace();
    provider.presentation->icon = brand.icon;
    provider.presentation->monochrome = brand.monochrome;
    provider.presentation->label = brand.label;
  }
  for (ModelRoute& route : out.routes) {
    if (!route.presentation) route.presentation.emplace();
    RoutePresentation& presentation = *route.presentation;
    if (!presentation.brand) presentation.brand = brand;
    // A missing model brand is not an error; the route then simply keeps its provider brand.
    if (ui == nullptr || presentation.model_brand) continue;
    auto family = ui->model_families.find(route.family_id);
    if (family == ui->model_families.end()) continue;
    presentation.model_brand = ProviderPresentation{.icon = family->second.icon.data,
                                                    .monochrome = family->second.icon.monochrome,
                                                    .label = family->second.label};
  }
  return out;
}

Plugin WithPresentation(Plugin plugin, const Manifest& manifest) {
  auto own = std::make_shared<const Manifest>(manifest);
  plugin.catalog = DecorateCatalog(plugin.catalog, *own);
  auto wrap = [own](CatalogSource& source) {
    if (!source.load) return;
    // The capture copies the old loader before the assignment replaces it, so the wrapper calls
    // the original and not itself.
    source.load = [own, load = source.load](const Context& ctx) -> Result<ModelCatalog> {
      PLUVO_ASSIGN_OR_RETURN(ModelCatalog loaded, load(ctx));
      return DecorateCatalog(loaded, *own);
    };
  };
  if (plugin.catalog_source) wrap(*plugin.catalog_source);
  if (plugin.catalog_partitions) {
    // Partitions are listed afresh on each call, so the wrapping is repeated on each returned
    // list; nothing is loaded here.
    plugin.catalog_partitions = [list = plugin.catalog_partitions, wrap] {
      std::vector<CatalogPartition> partitions = list();
      for (CatalogPartition& partition : partitions) wrap(partition.source);
      return partitions;
    };
  }
  return plugin;
}

}  // namespace pluvo::generationengine::pluginrpc
