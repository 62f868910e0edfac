// The rules every package, manifest and stored record of the package manager passes: plug-in
// ids, the manifest validation shared by installation, loading and activation, and the
// relative paths a lifecycle record may hold.
//
//   if (!IsPluginID(name)) ...;
//   PLUVO_TRY(ValidateManifest(record.source == kSourceOfficial, record.manifest));
#pragma once

#include <string_view>

#include "packages/base/error.h"
#include "packages/generationengine/pluginrpc/manifest.h"
#include "services/server/internal/service/pluginstore/installation.h"

namespace pluvo::service::pluginstore {

// Lower-case dotted names of at most 100 bytes, such as "quorvel.quorvel".
bool IsPluginID(std::string_view id);

// The host check, the built-in identity, the manifest's own rules and, for a generation
// descriptor, a registration of its plug-in in a registry of its own.
Error ValidateManifest(bool official, const generationengine::pluginrpc::Manifest& manifest);

// ValidateManifest of a stored record, isolated; on failure the record's state becomes
// unsupported and a warning is logged, and the answer is false.
bool InstalledManifestSupported(Installation* record);

// The retained and update directories of a record name its own entries below .retained/
// and .updates/, and an update in progress has its work directory.
Error ValidateLifecyclePaths(const Installation& record);

}  // namespace pluvo::service::pluginstore
