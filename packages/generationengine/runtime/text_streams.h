// What a caller of the registry's text streams supplies: the consumer that receives every
// event of one streamed text answer, in order, on the caller's thread.
//
//   Error err = registry.StreamText(ctx, [&](const Context&, const std::string& delta,
//                                            std::optional<Usage>, bool) {
//     out += delta;  return Error();
//   }, request);
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/generationengine/records.h"

namespace pluvo::generationengine::runtime {

// Takes the call's context, the piece of text (possibly empty), the event's usage (the
// consumer's own copy) and whether this is the last event. An error ends the stream and is
// returned by StreamText as it is.
using TextStreamConsumer = std::function<Error(const Context& ctx, const std::string& delta,
                                               std::optional<Usage> usage, bool done)>;

}  // namespace pluvo::generationengine::runtime
