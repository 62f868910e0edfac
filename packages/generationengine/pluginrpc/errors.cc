/*
 * Builds the sentinel on first use and leaves it allocated, so references to it outlast static
 * destruction.
 */
#include "packages/generationengine/pluginrpc/errors.h"

namespace pluvo::generationengine::pluginrpc {

const Error& ErrUnsupportedHost() {
  static const Error* const kErr =
      new Error(Sentinel("plugin requires unsupported host capabilities"));
  return *kErr;
}

}  // namespace pluvo::generationengine::pluginrpc
