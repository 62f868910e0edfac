// The server's own variables among those of its environment: what a reference in a user's
// configuration may never expand to. ServerPrivateVariable (env.h) also covers every name
// that merely looks like a secret, for what a child process may inherit.
//
//   if (ServerOwnVariable("QUORVEL_SIDECAR_TOKEN")) return Error("refused");
#pragma once

#include <string_view>

namespace pluvo {

// "QUORVEL_…", "VESK_…", and the database and storage secrets the server reads under
// other names.
bool ServerOwnVariable(std::string_view name);

}  // namespace pluvo
