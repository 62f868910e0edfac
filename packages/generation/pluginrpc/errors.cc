/*
 * Creates one sentinel error on first call; never deleted, it stays valid through program exit.
 */
#include "packages/generation/pluginrpc/errors.h"

namespace pluvo::generation::pluginrpc {

const Error& ErrUnsupportedHost() {
  static const Error* const kErr =
      new Error(Sentinel("plugin requires unsupported host capabilities"));
  return *kErr;
}

}  // namespace pluvo::generation::pluginrpc
