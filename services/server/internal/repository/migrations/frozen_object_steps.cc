// Steps 9→10 and 12→13: each creates the objects of its frozen data file, in file order
// (the Feishu bridge tables; the generation cost tables, kept but unused since).
#include <string_view>

#include "services/server/internal/repository/migrations/frozen_files.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/step_sql.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

Error ApplyV9ToV10(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  PLUVO_ASSIGN_OR_RETURN(auto objects, FeishuSchemaV10());
  return ExecObjects(ctx, tx, objects);
}

Error ApplyV12ToV13(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  PLUVO_ASSIGN_OR_RETURN(auto objects, GenerationCostSchemaV13());
  return ExecObjects(ctx, tx, objects);
}

}  // namespace pluvo::repository::migrations
