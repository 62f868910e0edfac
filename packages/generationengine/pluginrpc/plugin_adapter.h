// Turns an installed executable plug-in's manifest into the generation Plugin record the
// runtime registers: every hook and provider operation becomes one plug-in call. No I/O
// happens until the runtime uses the record.
//
//   PLUVO_ASSIGN_OR_RETURN(generationengine::Plugin plugin, BuildPlugin(client, manifest));
//   PLUVO_TRY(registry.Register(plugin));
#pragma once

#include "packages/base/result.h"
#include "packages/generationengine/plugin.h"
#include "packages/generationengine/pluginrpc/client.h"
#include "packages/generationengine/pluginrpc/manifest.h"

namespace pluvo::generationengine::pluginrpc {

// Fails only for a manifest without a generation descriptor.
Result<Plugin> BuildPlugin(const Client& client, const Manifest& manifest);

}  // namespace pluvo::generationengine::pluginrpc
