// The kernel's failures, each a distinct value tested by identity with pluvo::Is. Every
// error the kernel returns wraps one of these (or a context's own error).
//
//   Result<Scope> child = scope.Child("worker");
//   if (!child.ok() && pluvo::Is(child.error(), kernel::ErrScopeClosed())) { ... }
#pragma once

#include "packages/base/error.h"

namespace pluvo::kernel {

const Error& ErrInvalidArgument();           // "invalid argument"
const Error& ErrInvalidLifecycleState();     // "invalid lifecycle state"
const Error& ErrScopeClosed();               // "scope is closed"
const Error& ErrServiceNotFound();           // "service not found"
const Error& ErrDuplicateService();          // "duplicate service"
const Error& ErrDuplicateModule();           // "duplicate module"
const Error& ErrMissingDependency();         // "missing dependency"
const Error& ErrDuplicateServiceProvider();  // "duplicate service provider"
const Error& ErrModuleDependencyCycle();     // "module dependency cycle"
const Error& ErrUndeclaredModuleExport();    // "undeclared module export"
const Error& ErrMissingModuleExport();       // "missing module export"

}  // namespace pluvo::kernel
