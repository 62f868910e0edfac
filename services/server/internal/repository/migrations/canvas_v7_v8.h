// The canvas normalisers of the steps to versions 7 and 8, frozen as those releases
// shipped them (workflow imports and saves of that time ran the same operations):
//   - version 7 splits every image, video or audio node whose value holds a collection
//     {"items": [...]} into one node per item, repeating the node's outgoing edges;
//   - version 8 adds a display node and an edge for each output port of a flow node that
//     has no display node yet.
// Both return their argument unchanged, byte for byte, when the canvas needs no change,
// keep every authored position, and refuse to leave more than 200 nodes or 400 edges.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string canvas, migrations::NormalizeCanvasMediaNodesV7(stored));
//   if (canvas != stored) { /* write it and raise the revision */ }
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "services/server/internal/domain/canvas_limits.h"

namespace pluvo::repository::migrations {

using domain::kCanvasMaxEdges;
using domain::kCanvasMaxNodes;

[[nodiscard]] Result<std::string> NormalizeCanvasMediaNodesV7(std::string_view canvas);
[[nodiscard]] Result<std::string> NormalizeCanvasOutputsV8(std::string_view canvas);

}  // namespace pluvo::repository::migrations
