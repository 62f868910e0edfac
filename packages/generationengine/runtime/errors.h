// The errors of the plug-in registry that callers tell apart by identity.
//
//   if (pluvo::Is(err, runtime::ErrRegistryClosed())) return;   // shutting down
#pragma once

#include "packages/base/error.h"

namespace pluvo::generationengine::runtime {

// "generation registry is closed": every change and admission after Close.
const Error& ErrRegistryClosed();
// "generation plugin is not registered": a call for an unknown plug-in or unowned route.
const Error& ErrPluginNotRegistered();
// "generation plugin update is pending": Unregister while an update waits for Register.
const Error& ErrPluginUpdatePending();
// "text streaming is unsupported": the route does not answer as a text stream.
const Error& ErrTextStreamUnsupported();
// "EOF": what a text stream's Recv returns when it has nothing more to give.
const Error& ErrEndOfStream();
// "unexpected EOF": a text stream ended before an event with done set.
const Error& ErrUnexpectedEOF();

}  // namespace pluvo::generationengine::runtime
