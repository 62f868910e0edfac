// The manifest of the built-in hosted plug-in "quorvel.quorvel": the user's online account
// as a model provider for agent, text, image and video models. It has no executable; the
// host serves its contributions itself.
#pragma once

#include "packages/generation/pluginrpc/manifest.h"

namespace pluvo::service::modelplugins {

// Throws when the compiled-in definition cannot be decoded: start-up runs it isolated and
// blocks the built-in.
generation::pluginrpc::Manifest BuiltinQuorvelManifest();

}  // namespace pluvo::service::modelplugins
