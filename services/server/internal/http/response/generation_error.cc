#include "services/server/internal/http/response/generation_error.h"

#include "services/server/internal/domain/generation/errors.h"

namespace pluvo::http::response {

pluvo::Error WrapGenerationError(std::string_view kind, const pluvo::Error& cause) {
  return domain::generation::WrapError(kind, cause);
}

std::string GenerationErrorKind(const pluvo::Error& err) {
  return domain::generation::ErrorKindOf(err);
}

}  // namespace pluvo::http::response
