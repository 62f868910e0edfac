#include "services/server/internal/http/response/generation_error.h"

namespace pluvo::http::response {

pluvo::Error WrapGenerationError(std::string_view kind, const pluvo::Error& cause) {
  if (!cause) return pluvo::Error();
  return WithPayload(cause.Message(), ClassifiedGenerationError{std::string(kind)}, {cause});
}

std::string GenerationErrorKind(const pluvo::Error& err) {
  const ClassifiedGenerationError* classified = As<ClassifiedGenerationError>(err);
  return classified == nullptr ? std::string("internal") : classified->kind;
}

}  // namespace pluvo::http::response
