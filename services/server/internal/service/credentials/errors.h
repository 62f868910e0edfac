// The credential service's errors, tested by identity; the settings endpoints map them to
// statuses. Their texts are shown to users as they are.
//
//   if (Is(err, credentials::ErrProviderNotFound)) { /* 404 */ }
#pragma once

#include "packages/base/error.h"

namespace pluvo::service::credentials {

inline const Error ErrCredentialStoreUnavailable =
    Sentinel("credential store is unavailable", ErrorKind::kUnavailable);
inline const Error ErrIdentityStoreUnavailable =
    Sentinel("provider account identity store is unavailable", ErrorKind::kUnavailable);
inline const Error ErrProviderNotFound =
    Sentinel("api key provider not found", ErrorKind::kNotFound);
inline const Error ErrAPIKeyRequired = Sentinel("apiKey is required", ErrorKind::kInvalidInput);
// A provider whose credential is a sign-in, not a pasted key.
inline const Error ErrSignInOnly =
    Sentinel("该供应商需要登录，不能手动保存 API Key", ErrorKind::kInvalidInput);
inline const Error ErrIdentityRequired =
    Sentinel("provider account identity is required", ErrorKind::kInvalidInput);

}  // namespace pluvo::service::credentials
