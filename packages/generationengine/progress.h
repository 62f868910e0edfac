// Partial results of a synchronous generation travel from the provider to the host through a
// sink carried in the call's context.
//
//   Context ctx = generationengine::WithProgressSink(parent, ShowPartialResults);
//   PLUVO_TRY(generationengine::ReportProgress(ctx, update));   // from inside the provider
#pragma once

#include <functional>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/generationengine/records.h"

namespace pluvo::generationengine {

using ProgressSink = std::function<Error(const Context&, const ProgressUpdate&)>;

// A derived context that carries sink.
Context WithProgressSink(const Context& parent, ProgressSink sink);

// Checks update and hands the sink a private copy of it; succeeds without checks when the
// context carries no sink. Fails with the context's error once it has ended.
Error ReportProgress(const Context& ctx, const ProgressUpdate& update);

}  // namespace pluvo::generationengine
