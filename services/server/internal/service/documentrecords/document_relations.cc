/*
 * Builds and recognises two kinds of relation error. Each carries a typed payload beside its
 * message and error kind, and the checks look for that payload, not for wording.
 */
#include "services/server/internal/service/documentrecords/document_relations.h"

#include <utility>

#include "packages/base/format.h"

namespace pluvo::service::documentrecords {

Error NewDocumentRelationValidationError(std::string message) {
  // The text is needed twice, so it is copied before the original moves into the payload.
  std::string text = message;
  return WithPayload(std::move(text), DocumentRelationValidationError{std::move(message)}, {},
                     ErrorKind::kInvalidInput);
}

bool IsDocumentRelationValidationError(const Error& err) {
  return As<DocumentRelationValidationError>(err) != nullptr;
}

Error NewDocumentRelationConflictError(DocumentRelationConflictError conflict) {
  std::string source = conflict.document_id;
  if (!conflict.section_id.empty()) source += "/" + conflict.section_id;
  // Formatted before the conflict is moved into the payload below. Document d1 with section s1
  // reads "d1/s1"; without a section, just "d1".
  std::string message =
      Sprintf("document source %s changed (expected hash %s, current %s); re-read before retrying",
              source, conflict.expected, conflict.current);
  return WithPayload(std::move(message), std::move(conflict), {}, ErrorKind::kConflict);
}

bool IsDocumentRelationConflict(const Error& err) {
  return As<DocumentRelationConflictError>(err) != nullptr;
}

}  // namespace pluvo::service::documentrecords
