// Catalog presentation from the manifest: a plug-in executor reports its catalog in plain
// terms, and the package's manifest supplies the brand (name and icon), per-family model
// brands and label translations. WithPresentation decorates the static catalog and every
// catalog loaded later from the plug-in's source or connection partitions.
//
//   generationengine::Plugin plugin = WithPresentation(adapter.Plugin(), manifest);
#pragma once

#include "packages/generationengine/catalog.h"
#include "packages/generationengine/plugin.h"
#include "packages/generationengine/pluginrpc/manifest.h"

namespace pluvo::generationengine::pluginrpc {

// A decorated copy; the input catalog is never changed.
ModelCatalog DecorateCatalog(const ModelCatalog& catalog, const Manifest& manifest);

// The plug-in with its catalog decorated and its catalog loaders wrapped; it keeps its own
// copy of the manifest. A failed load passes the loader's error on unchanged.
Plugin WithPresentation(Plugin plugin, const Manifest& manifest);

}  // namespace pluvo::generationengine::pluginrpc
