// The shared error values of the plug-in protocol. Callers test them with Is through any
// wrapping, never by text.
//
//   if (pluvo::Is(err, pluginrpc::ErrUnsupportedHost())) ShowNeedsNewerHost();
#pragma once

#include "packages/base/error.h"

namespace pluvo::generationengine::pluginrpc {

// The package needs a host service, contract or version this host does not offer; the
// package manager tells such a package apart from a broken one by this error.
const Error& ErrUnsupportedHost();

}  // namespace pluvo::generationengine::pluginrpc
