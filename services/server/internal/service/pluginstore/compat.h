// Whether a candidate manifest may replace an installed plug-in's package without breaking
// what the plug-in left behind: its stored configuration and credentials, its queue
// settings and its durable task records. Pure yes/no tests; callers turn a no into
// ErrUpdateIncompatible.
//
//   if (!CompatibleLocalUpdate(installed, candidate)) return ErrUpdateIncompatible();
#pragma once

#include "packages/generationengine/pluginrpc/manifest.h"
#include "services/server/internal/service/pluginstore/installation.h"

namespace pluvo::service::pluginstore {

// An official host-integration or agent-tool package replaced by another version of itself.
bool CompatibleOfficialUpdate(const Installation& current,
                              const generationengine::pluginrpc::Manifest& candidate);

// A local package replaced by another version with the same connection, setup form and
// routes (routes may be added).
bool CompatibleLocalUpdate(const Installation& current,
                           const generationengine::pluginrpc::Manifest& candidate);

// The rules both kinds of update end with.
bool CompatibleUpdateContracts(const generationengine::pluginrpc::Manifest& current,
                               const generationengine::pluginrpc::Manifest& candidate);

// Every contributed kind stays, with the same services and identities.
bool CompatibleCapabilities(const generationengine::pluginrpc::Manifest& current,
                            const generationengine::pluginrpc::Manifest& candidate);

// Saved queue decisions stay valid: the same queue scope, and route queue policies on the
// same shared routes.
bool CompatibleQueueIdentities(const generationengine::pluginrpc::Descriptor& current,
                               const generationengine::pluginrpc::Descriptor& candidate);

}  // namespace pluvo::service::pluginstore
