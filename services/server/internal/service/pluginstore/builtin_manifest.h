// The manifest of the built-in hosted plug-in "quorvel.quorvel": the user's online account
// as a model provider for agent, text, image and video models. It has no executable; the
// host serves its contributions itself.
#pragma once

#include <vector>

#include "packages/generationengine/pluginrpc/manifest.h"

namespace pluvo::service::pluginstore {

// Throws when the compiled-in definition cannot be decoded: start-up runs it isolated and
// blocks the built-in.
generationengine::pluginrpc::Manifest BuiltinQuorvelManifest();

// The official packages whose implementation the host carries itself (no executable of
// their own): the custom compatible API connector. The package manager installs them from
// this copy, as official packages, where they were never installed, so they work without
// the catalog. Throws like the built-in's when a definition cannot be decoded.
std::vector<generationengine::pluginrpc::Manifest> EmbeddedOfficialManifests();

}  // namespace pluvo::service::pluginstore
