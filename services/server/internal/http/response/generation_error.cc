/*
 * Turns the kind word found in an error's chain into an HTTP status by way of one table of
 * predicates. The status lookup and the written answer both go through that table, so they agree.
 * Wrapping and reading the kind are left to the generation domain.
 */
#include "services/server/internal/http/response/generation_error.h"

#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/http/response/error_table.h"

namespace pluvo::http::response {
namespace {

namespace dg = domain::generationrecords;

// The predicate captures the view, not the characters, so kind must refer to text that lives as
// long as the static table.
ErrorPredicate KindIs(std::string_view kind) {
  return [kind](const pluvo::Error& err) { return dg::ErrorKindOf(err) == kind; };
}

// Built on the first call and then shared. "internal" has no row, so such an error gets the
// table's fallback.
const ErrorTable& GenerationErrors() {
  static const ErrorTable table({
      {KindIs(dg::kErrorKindInvalidInput), {.status = 400}},
      {KindIs(dg::kErrorKindDenied), {.status = 403}},
      {KindIs(dg::kErrorKindNotFound), {.status = 404}},
      {KindIs(dg::kErrorKindTimeout), {.status = 408}},
      {KindIs(dg::kErrorKindConflict), {.status = 409}},
      {KindIs(dg::kErrorKindUpstream), {.status = 502}},
      {KindIs(dg::kErrorKindUnavailable), {.status = 503}},
  });
  return table;
}

}  // namespace

pluvo::Error WrapGenerationError(std::string_view kind, const pluvo::Error& cause) {
  return dg::WrapError(kind, cause);
}

std::string GenerationErrorKind(const pluvo::Error& err) { return dg::ErrorKindOf(err); }

int GenerationErrorStatus(const pluvo::Error& err) {
  if (!err) return 200;
  return GenerationErrors().Status(err);
}

void GenerationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                     const pluvo::Error& err) {
  GenerationErrors().Answer(req, w, err);
}

}  // namespace pluvo::http::response
