// The one way a cloud store's failure leaves this package: the provider's message, bucket
// and key never reach callers, only the operation that failed. Cancellation and deadline
// errors pass through as they are, so callers can still tell them apart.
//
//   if (Error err = client.Upload(...)) return assetstorage::StorageError("upload", err);
#pragma once

#include <string_view>

#include "packages/base/error.h"

namespace pluvo::service::assetstorage {

// No error gives none; a context cancellation or deadline (or an error wrapping one) gives
// that context error itself; anything else the new error "asset storage <operation>
// failed".
[[nodiscard]] Error StorageError(std::string_view operation, const Error& err);

}  // namespace pluvo::service::assetstorage
