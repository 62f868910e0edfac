/*
 * Defines each kernel failure as a function returning a reference to one constant error. The first
 * call builds the constant, which the language makes thread-safe for local statics, and later
 * calls return the same object, so callers can match it by identity even after it has been
 * wrapped.
 */
#include "packages/kernel/errors.h"

namespace pluvo::kernel {

// A sentinel made once, on first use, so no static initialisation order can bite.
#define PLUVO_KERNEL_SENTINEL(name, text, kind)    \
  const Error& name() {                            \
    static const Error err = Sentinel(text, kind); \
    return err;                                    \
  }

// The text opens the message of errors that wrap the sentinel, as in "invalid argument: host is
// nil", and tests compare such messages exactly.
PLUVO_KERNEL_SENTINEL(ErrInvalidArgument, "invalid argument", ErrorKind::kInvalidInput)
PLUVO_KERNEL_SENTINEL(ErrInvalidLifecycleState, "invalid lifecycle state", ErrorKind::kConflict)
PLUVO_KERNEL_SENTINEL(ErrScopeClosed, "scope is closed", ErrorKind::kUnavailable)
PLUVO_KERNEL_SENTINEL(ErrServiceNotFound, "service not found", ErrorKind::kNotFound)
PLUVO_KERNEL_SENTINEL(ErrDuplicateService, "duplicate service", ErrorKind::kConflict)
PLUVO_KERNEL_SENTINEL(ErrDuplicateModule, "duplicate module", ErrorKind::kConflict)
PLUVO_KERNEL_SENTINEL(ErrMissingDependency, "missing dependency", ErrorKind::kInvalidInput)
PLUVO_KERNEL_SENTINEL(ErrDuplicateServiceProvider, "duplicate service provider",
                      ErrorKind::kConflict)
PLUVO_KERNEL_SENTINEL(ErrModuleDependencyCycle, "module dependency cycle", ErrorKind::kInvalidInput)
PLUVO_KERNEL_SENTINEL(ErrUndeclaredModuleExport, "undeclared module export",
                      ErrorKind::kInvalidInput)
PLUVO_KERNEL_SENTINEL(ErrMissingModuleExport, "missing module export", ErrorKind::kInternal)

#undef PLUVO_KERNEL_SENTINEL

}  // namespace pluvo::kernel
