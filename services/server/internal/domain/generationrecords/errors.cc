#include "services/server/internal/domain/generationrecords/errors.h"

namespace pluvo::domain::generationrecords {
namespace {

// The payload that marks an error as classified; only this file makes or reads it.
struct ClassifiedError {
  ErrorKind kind;
};

}  // namespace

Error WrapError(std::string_view kind, const Error& err) {
  if (!err) return Error();
  return WithPayload(err.Message(), ClassifiedError{std::string(kind)}, {err});
}

ErrorKind ErrorKindOf(const Error& err) {
  // As searches from the outermost node inwards, so the last wrap decides.
  const ClassifiedError* classified = As<ClassifiedError>(err);
  return classified == nullptr ? ErrorKind(kErrorKindInternal) : classified->kind;
}

}  // namespace pluvo::domain::generationrecords
