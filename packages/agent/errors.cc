/*
 * Gives each agent failure one Error object for the whole process, which callers recognize by
 * identity and not by text. Each accessor builds its sentinel on the first call and returns a
 * reference to that same object from then on, so nothing has to be set up beforehand. Code that
 * reports a failure wraps the sentinel with %w and adds its detail after the fixed text.
 */
#include "packages/agent/errors.h"

namespace pluvo::agent {

const Error& ErrInvalidArgument() {
  // A function-local static is initialized once even when threads race to it, and it is ready for
  // static initializers in other source files too, whatever order those run in.
  static const Error kErr = Sentinel("invalid agent argument");
  return kErr;
}

const Error& ErrNotFound() {
  static const Error kErr = Sentinel("agent resource not found");
  return kErr;
}

const Error& ErrAlreadyExists() {
  static const Error kErr = Sentinel("agent resource already exists");
  return kErr;
}

const Error& ErrRevisionConflict() {
  static const Error kErr = Sentinel("agent state revision conflict");
  return kErr;
}

const Error& ErrProjectMismatch() {
  static const Error kErr = Sentinel("agent session project mismatch");
  return kErr;
}

const Error& ErrActiveRun() {
  static const Error kErr = Sentinel("agent session already has an active run");
  return kErr;
}

const Error& ErrSessionArchived() {
  static const Error kErr = Sentinel("agent session is archived");
  return kErr;
}

const Error& ErrRunNotOwner() {
  static const Error kErr = Sentinel("agent run does not own the session");
  return kErr;
}

const Error& ErrRunTerminal() {
  static const Error kErr = Sentinel("agent run is terminal");
  return kErr;
}

const Error& ErrInvalidTransition() {
  static const Error kErr = Sentinel("invalid agent lifecycle transition");
  return kErr;
}

const Error& ErrDuplicatePromptSegment() {
  static const Error kErr = Sentinel("duplicate prompt segment");
  return kErr;
}

const Error& ErrPromptBudgetExceeded() {
  static const Error kErr = Sentinel("prompt byte budget exceeded");
  return kErr;
}

const Error& ErrTooManyAttachments() {
  static const Error kErr = Sentinel("too many agent attachments");
  return kErr;
}

const Error& ErrDuplicateCapability() {
  static const Error kErr = Sentinel("duplicate agent capability");
  return kErr;
}

const Error& ErrInvalidInteraction() {
  static const Error kErr = Sentinel("invalid agent interaction");
  return kErr;
}

const Error& ErrInvalidEvent() {
  static const Error kErr = Sentinel("invalid agent event");
  return kErr;
}

const Error& ErrCoordinatorClosed() {
  static const Error kErr = Sentinel("agent coordinator is closed");
  return kErr;
}

const Error& ErrRunLeaseLost() {
  // The one sentinel here with an explicit kind: code that looks at kinds sees a lost lease as
  // unavailable.
  static const Error kErr = Sentinel("agent run lease lost", ErrorKind::kUnavailable);
  return kErr;
}

}  // namespace pluvo::agent
