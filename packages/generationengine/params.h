// The three pure operations over a route's parameter dictionary: normalisation (type checks,
// required values, allowed combinations), translation from route names and values to the
// vendor's, and the translation check. They work on copies; the caller's dictionary is
// never changed.
//
//   PLUVO_ASSIGN_OR_RETURN(Params normalised, NormalizeRouteParams(request.params, route));
//   PLUVO_ASSIGN_OR_RETURN(Params vendor, TranslateRouteParams(normalised, route));
#pragma once

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/vocabulary.h"

namespace pluvo::generationengine {

// Each declared parameter present and not empty is normalised by its type ("route %q
// parameter %q: %w" on failure); a required one that is absent or empty fails with "route
// %q parameter %q is required"; undeclared entries pass through. An empty dictionary is
// returned as it is, without checks.
Result<Params> NormalizeRouteParams(const Params& params, const ModelRoute& route);

// Joins, then moves, then vendor constants, in declaration order.
Result<Params> TranslateRouteParams(const Params& params, const ModelRoute& route);

// The translation's error alone.
Error ValidateRouteParamTranslation(const Params& params, const ModelRoute& route);

// The route's canonical defaults that are not empty, by id.
Params CanonicalDefaults(const ModelRoute& route);

}  // namespace pluvo::generationengine
