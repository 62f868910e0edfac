// Step 14→15: projects record how they store their documents. Every existing project
// takes "legacy-files", which makes it read-only from then on; only projects created
// later can be database-backed. The old release's unfinished work would keep writing the
// old way, so the step refuses while any of it is active.
#include <cstdint>
#include <string_view>
#include <vector>

#include "packages/base/format.h"
#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/schema_text.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

namespace {

constexpr std::string_view kStorageModeColumn =
    "storage_mode TEXT NOT NULL DEFAULT 'legacy-files' CHECK (storage_mode IN ('legacy-files', "
    "'document-db-v1'))";

// Generation tasks of a project still queued or running (by their own status or their
// execution's), and agent runs of a project still queued or running.
constexpr std::string_view kCountUnfinishedWork =
    "SELECT (SELECT COUNT(*) FROM generation_tasks t LEFT JOIN generation_plugin_executions e ON "
    "e.id = t.execution_id WHERE t.project_id IS NOT NULL AND (t.status IN ('queued', "
    "'submitting', 'submitted', 'running', 'pending', 'processing') OR COALESCE(e.busy, 0) = 1)) "
    "+ (SELECT COUNT(*) FROM agent_runs WHERE project_id <> '' AND status IN ('queued', "
    "'running'))";

constexpr std::string_view kActiveWorkRefusal =
    "旧项目仍有未结束任务，请先在原版本中结束任务后再升级；原数据库和文件已保留";

}  // namespace

Error ApplyV14ToV15(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  PLUVO_ASSIGN_OR_RETURN(int64_t unfinished, tx.Get<int64_t>(ctx, kCountUnfinishedWork));
  if (unfinished > 0) return Error(std::string(kActiveWorkRefusal));
  for (std::string_view table : {"projects", "project_deletions"}) {
    PLUVO_TRY(
        tx.Exec(ctx, Sprintf("ALTER TABLE %s ADD COLUMN %s", table, kStorageModeColumn)).error());
  }
  return Error();
}

Result<std::vector<SchemaObject>> ProjectStorageSchemaV15(std::vector<SchemaObject> objects) {
  for (std::string_view table : {"projects", "project_deletions"}) {
    PLUVO_TRY(EditObject(objects, table, [](std::string_view sql) {
      return AddColumnText(sql, kStorageModeColumn);
    }));
  }
  return objects;
}

}  // namespace pluvo::repository::migrations
