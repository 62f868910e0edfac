/*
 * Narrows a provider's error to what callers may see, testing for context errors first because the
 * last return would turn a cancelled call into kUnavailable.
 */
#include "services/server/internal/service/assetstorage/storage_error.h"

#include "packages/base/context.h"
#include "packages/base/format.h"

namespace pluvo::service::assetstorage {

Error StorageError(std::string_view operation, const Error& err) {
  if (!err) return Error();
  if (Is(err, ErrCanceled())) return ErrCanceled();
  if (Is(err, ErrDeadlineExceeded())) return ErrDeadlineExceeded();
  return Error(Sprintf("asset storage %s failed", operation), ErrorKind::kUnavailable);
}

}  // namespace pluvo::service::assetstorage
