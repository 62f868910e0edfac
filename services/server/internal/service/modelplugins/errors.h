// The package manager's shared refusals. Callers test them with Is through any wrapping,
// never by text; every message about stored data ends by naming what was kept.
//
//   if (pluvo::Is(err, modelplugins::ErrRecordUnavailable())) ShowBlocked();
#pragma once

#include "packages/base/error.h"

namespace pluvo::service::modelplugins {

// A blocked id, or any write in restricted mode.
const Error& ErrRecordUnavailable();
// Start-up of the plug-in storage failed; nothing is read or written.
const Error& ErrStorageUnavailable();
// No activation callback bound yet, or no record for the plug-in.
const Error& ErrHostNotReady();
const Error& ErrLifecycleChanged();
// A package that was published (and saved) but could not be activated.
const Error& ErrActivationFailed();
const Error& ErrUpdateIncompatible();
const Error& ErrVerificationFailed();
// A package claiming the built-in hosted plug-in's identity.
const Error& ErrBuiltinIdentity();

}  // namespace pluvo::service::modelplugins
