// The package manager's shared refusals. Callers test them with Is through any wrapping,
// never by text; every message about stored data ends by naming what was kept.
//
//   if (pluvo::Is(err, pluginstore::ErrRecordUnavailable())) ShowBlocked();
#pragma once

#include "packages/base/error.h"

namespace pluvo::service::pluginstore {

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
// A lease on a plug-in that is not enabled and ready.
const Error& ErrInstallFirst();
// A failed retirement waits for the user to queue the action again.
const Error& ErrRetirementFailed();
const Error& ErrBackupUnavailable();
const Error& ErrRetainedDataConflict();

// Official catalog and downloads.
const Error& ErrCatalogUnavailable();
const Error& ErrVersionNotFound();
const Error& ErrDownloadFailed();
const Error& ErrHTTPSRequired();
const Error& ErrSourceUnavailable();
const Error& ErrDownloadTooLarge();
const Error& ErrInvalidCatalog();
const Error& ErrInvalidCatalogEntry();

}  // namespace pluvo::service::pluginstore
