// The runtime library's public sentinel errors (callers test them with Is), the public exit
// error of a project's command, the translation of state-store errors and the random
// identifier of installations, operations, instances and runs.
//
//   if (Is(err, handle::ErrNotFound())) return NotFound();
//   PLUVO_ASSIGN_OR_RETURN(std::string id, handle::RandomID());  // 16 lowercase hex digits
#pragma once

#include <string>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::runtime::handle {

const Error& ErrNotFound();                      // "not found"
const Error& ErrAlreadyExists();                 // "already exists"
const Error& ErrNotRunning();                    // "not running"
const Error& ErrUnsupported();                   // "unsupported"
const Error& ErrEnvironmentNotDetected();        // "repository environment not detected"
const Error& ErrRuntimeDependencyUnavailable();  // "runtime dependency unavailable"
const Error& ErrWorkspaceInUse();                // "runtime workspace is already in use"

// A project's command (an install command or an action) that started and exited
// unsuccessfully. The error built by MakeExitError reads as err and wraps it; As<ExitError>
// finds the code again.
struct ExitError {
  int exit_code = 0;
  Error err;
};
Error MakeExitError(int exit_code, Error err);

// The store's missing and duplicate records become the bare ErrNotFound and
// ErrAlreadyExists; anything else passes unchanged.
Error MapStoreError(const Error& err);

// 8 bytes of the system's secure random source as 16 lowercase hex digits.
Result<std::string> RandomID();

}  // namespace pluvo::runtime::handle
