#include "services/server/internal/repository/migrations/step.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

const std::vector<Step>& Steps() {
  // The registry's lines, each with the operation it names.
  static const std::vector<Step> steps = {
#define PLUVO_SCHEMA_STEP(from, to, apply) {from, to, &apply},
#include "services/server/internal/repository/schema_steps.inc"
#undef PLUVO_SCHEMA_STEP
  };
  return steps;
}

}  // namespace pluvo::repository::migrations
