// The agent package's failures: eighteen sentinels, each one identity with a fixed text.
// Every failure of the agent records, the coordinator and their stores that a caller tells
// apart carries one of them as a cause, found with pluvo::Is through any wrapping.
//
//   Error err = session.StartRun(run_id, now);
//   if (pluvo::Is(err, agent::ErrActiveRun())) { ... }   // "agent session already has ..."
#pragma once

#include "packages/base/error.h"

namespace pluvo::agent {

const Error& ErrInvalidArgument();         // "invalid agent argument"
const Error& ErrNotFound();                // "agent resource not found"
const Error& ErrAlreadyExists();           // "agent resource already exists"
const Error& ErrRevisionConflict();        // "agent state revision conflict"
const Error& ErrProjectMismatch();         // "agent session project mismatch"
const Error& ErrActiveRun();               // "agent session already has an active run"
const Error& ErrSessionArchived();         // "agent session is archived"
const Error& ErrRunNotOwner();             // "agent run does not own the session"
const Error& ErrRunTerminal();             // "agent run is terminal"
const Error& ErrInvalidTransition();       // "invalid agent lifecycle transition"
const Error& ErrDuplicatePromptSegment();  // "duplicate prompt segment"
const Error& ErrPromptBudgetExceeded();    // "prompt byte budget exceeded"
const Error& ErrTooManyAttachments();      // "too many agent attachments"
const Error& ErrDuplicateCapability();     // "duplicate agent capability"
const Error& ErrInvalidInteraction();      // "invalid agent interaction"
const Error& ErrInvalidEvent();            // "invalid agent event"
const Error& ErrCoordinatorClosed();       // "agent coordinator is closed"
const Error& ErrRunLeaseLost();            // "agent run lease lost"

}  // namespace pluvo::agent
