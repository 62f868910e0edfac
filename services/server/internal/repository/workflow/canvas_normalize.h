// Brings a canvas graph of an older shape to the current one before it is admitted: media
// collections split into one node per item, then an explicit output node for every public
// output of a flow node. The text comes back byte for byte when nothing needed a change.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string graph, workflow::NormalizeCanvas(text));
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::repository::workflow {

// The frozen rewrites of the stored-canvas upgrade, in their order; the first failure is
// returned unchanged.
[[nodiscard]] Result<std::string> NormalizeCanvas(std::string_view canvas);

}  // namespace pluvo::repository::workflow
