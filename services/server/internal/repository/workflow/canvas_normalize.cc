/*
 * Chains two canvas rewrites, handing the text returned by the media split to the one that adds
 * output nodes.
 */
#include "services/server/internal/repository/workflow/canvas_normalize.h"

#include "services/server/internal/repository/migrations/canvas_v7_v8.h"

namespace pluvo::repository::workflow {

Result<std::string> NormalizeCanvas(std::string_view canvas) {
  // The split goes first because it cannot split a version 3 canvas.
  PLUVO_ASSIGN_OR_RETURN(std::string split, migrations::NormalizeCanvasMediaNodesV7(canvas));
  return migrations::NormalizeCanvasOutputsV8(split);
}

}  // namespace pluvo::repository::workflow
