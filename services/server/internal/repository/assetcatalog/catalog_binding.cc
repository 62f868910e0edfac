// The binding a projected link stands for, written into (or removed from) the table of the
// feature that owns it: generation task inputs and outputs, project reference assets,
// selected assets and generation lists.
#include <optional>
#include <string>

#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/assetcatalog/catalog_projection.h"

namespace pluvo::repository::assetcatalog {
namespace {

// Counting always yields one row, so an absent id comes back as false instead of a not-found
// error. The table name is joined into the SQL text and must be a fixed name; only the id is
// bound.
Result<bool> BindingRowExists(const Context& ctx, sqldb::Handle& tx, std::string_view table,
                              std::string_view id) {
  PLUVO_ASSIGN_OR_RETURN(
      int64_t n,
      tx.Get<int64_t>(ctx, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE id = ?", id));
  return n > 0;
}

// The link's time, or now when its text does not parse.
Time BindingTime(std::string_view text, const Time& now) {
  // A default Time counts as "no time", so text that parses to exactly that value is replaced by
  // now as well.
  Time t = domain::TimeFromString(text);
  return t == Time() ? now : t;
}

// An empty optional is bound as SQL NULL, so a link without the value leaves the column unset
// instead of storing an empty string.
std::optional<std::string> BindingNullWhenEmpty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The project of the row with the id in table when one exists; a row of another project
// than project_id is a conflict.
Error CheckBindingProject(const Context& ctx, sqldb::Handle& tx, std::string_view table,
                          std::string_view id, std::string_view project_id) {
  // Stays unset when the id is not in the table yet; that is no conflict, and the caller goes on
  // to insert the row.
  std::optional<std::string> stored;
  PLUVO_TRY(tx.ForEach(
      ctx, "SELECT project_id FROM " + std::string(table) + " WHERE id = ?",
      [&](const sqldb::Row& row) -> Error {
        std::string project;
        PLUVO_TRY(row.Scan(&project));
        stored = std::move(project);
        // The id names at most one row of interest, so the loop ends after the first.
        return sqldb::Handle::StopRows();
      },
      id));
  // The upserts that follow this check overwrite project_id when the id exists, so without it a
  // link could pull another project's row into its own project.
  if (stored && *stored != project_id) return domain::ErrCatalogConflict;
  return Error();
}

// The writers of these kinds store link.scope.id as the project id, which is only right when the
// scope is a project.
bool ProjectOnlyKind(std::string_view kind) {
  return kind == domain::kLinkProjectReference || kind == domain::kLinkSelectedResource ||
         kind == domain::kLinkGenerationList;
}

// A kind listed here also needs its own call in RestoreBinding; without one the link would be
// answered as restored although nothing was written. Document bindings are the one kind meant to
// work that way.
bool KnownBindingKind(std::string_view kind) {
  return kind == domain::kLinkDocumentBinding || kind == domain::kLinkGenerationInput ||
         kind == domain::kLinkGenerationOutput || ProjectOnlyKind(kind);
}

}  // namespace

namespace {

// When a link is written: now, and its own creation and update times (now when it has none).
struct BindingTimes {
  // Becomes updated_at when an existing row is overwritten, and the deletion time of a removed
  // selection.
  Time now;
  // Written only on insert; no conflict branch touches created_at, so a row keeps its first
  // creation time through later replays.
  Time created;
  // Written only on insert; an overwritten row takes now instead.
  Time updated;
};

// Whether the task a generation link names exists; a conflict when it belongs to another
// project than the link's scope.
Result<bool> BindingTaskPresent(const Context& ctx, sqldb::Handle& tx,
                                const domain::CatalogLink& link, bool project_scope) {
  // Two levels because there are two questions: the outer optional says whether the task row
  // exists, the inner one whether its project_id is set. A task with a NULL project is present,
  // not missing.
  std::optional<std::optional<std::string>> task_project;
  PLUVO_TRY(tx.ForEach(
      ctx, "SELECT project_id FROM generation_tasks WHERE id = ?",
      [&](const sqldb::Row& row) -> Error {
        std::optional<std::string> project;
        PLUVO_TRY(row.Scan(&project));
        task_project = std::move(project);
        return sqldb::Handle::StopRows();
      },
      link.owner_id));
  if (!task_project) return false;
  const std::string owner_project = task_project->value_or("");
  // NULL and "" both mean a task outside any project. Such a task fits a link outside project
  // scope ("" against ""), but conflicts with a link scoped to project "p1", as does a task of
  // "p2".
  if (owner_project != (project_scope ? link.scope.id : "")) return domain::ErrCatalogConflict;
  return true;
}

// The input slot is identified by task and index, so restoring the same link twice rewrites one
// row. RestoreBinding must have found the task and the asset first.
Error RestoreGenerationInput(const Context& ctx, sqldb::Handle& tx, const domain::CatalogLink& link,
                             const BindingTimes& at) {
  const int64_t slot = link.slot_index;
  const Time created = at.created;
  if (link.removed) {
    // Clears the slot by its position and does not compare the asset. Deleting a slot that is
    // already empty is no error, so a removal can be replayed.
    PLUVO_TRY(tx.Exec(ctx,
                      "DELETE FROM generation_task_references WHERE task_id = ? AND ref_index = ?",
                      link.owner_id, slot)
                  .error());
    return Error();
  }
  // The reference row keeps its own copy of the asset's url, taken from the library at this
  // moment. RestoreBinding has already seen the asset row in this transaction, so the lookup is
  // expected to find it.
  PLUVO_ASSIGN_OR_RETURN(
      std::string url,
      tx.Get<std::string>(ctx, "SELECT url FROM library_assets WHERE id = ?", link.asset_id));
  PLUVO_TRY(tx.Exec(ctx,
                    "INSERT INTO generation_task_references (task_id, ref_index, asset_id, url, "
                    "created_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT (task_id, ref_index) DO "
                    "UPDATE SET asset_id = excluded.asset_id, url = excluded.url",
                    link.owner_id, slot, BindingNullWhenEmpty(link.asset_id),
                    BindingNullWhenEmpty(url), created)
                .error());
  return Error();
}

// Works on the output slot, identified by task and slot index, in the same manner as the inputs,
// but also carries the selected flag and an update time.
Error RestoreGenerationOutput(const Context& ctx, sqldb::Handle& tx,
                              const domain::CatalogLink& link, const BindingTimes& at) {
  const int64_t slot = link.slot_index;
  const Time created = at.created, updated = at.updated, now = at.now;
  if (link.removed) {
    PLUVO_TRY(tx.Exec(ctx,
                      "DELETE FROM generation_task_assets WHERE task_id = ? AND slot_index = ?",
                      link.owner_id, slot)
                  .error());
    return Error();
  }
  // The last argument serves only the conflict branch: a new row gets the link's two times, while
  // an overwritten one keeps created_at and gets now as updated_at. The flag is bound as 1 or 0.
  PLUVO_TRY(tx.Exec(ctx,
                    "INSERT INTO generation_task_assets (task_id, slot_index, asset_id, selected, "
                    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (task_id, "
                    "slot_index) DO UPDATE SET asset_id = excluded.asset_id, selected = "
                    "excluded.selected, updated_at = ?",
                    link.owner_id, slot, link.asset_id, int64_t{link.selected ? 1 : 0}, created,
                    updated, now)
                .error());
  return Error();
}

// Here link.owner_id is the id of the reference row itself, so the row can be found without its
// project and the project has to be checked separately.
Error RestoreProjectReference(const Context& ctx, sqldb::Handle& tx,
                              const domain::CatalogLink& link, const BindingTimes& at) {
  const std::string& project_id = link.scope.id;
  const Time created = at.created, updated = at.updated, now = at.now;
  if (link.removed) {
    // The project condition leaves a row of another project untouched; a removal then deletes
    // nothing and reports no conflict, unlike the write below.
    PLUVO_TRY(tx.Exec(ctx, "DELETE FROM project_reference_assets WHERE id = ? AND project_id = ?",
                      link.owner_id, project_id)
                  .error());
    return Error();
  }
  PLUVO_TRY(CheckBindingProject(ctx, tx, "project_reference_assets", link.owner_id, project_id));
  PLUVO_TRY(tx.Exec(ctx,
                    "INSERT INTO project_reference_assets (id, project_id, asset_id, "
                    "identity_key, parent_id, folder_id, sort_order, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                    "project_id = excluded.project_id, asset_id = excluded.asset_id, "
                    "identity_key = excluded.identity_key, parent_id = excluded.parent_id, "
                    "folder_id = excluded.folder_id, sort_order = excluded.sort_order, "
                    "updated_at = ?",
                    link.owner_id, project_id, link.asset_id, link.identity_key,
                    BindingNullWhenEmpty(link.parent_id), BindingNullWhenEmpty(link.folder_id),
                    int64_t{link.sort_order}, created, updated, now)
                .error());
  return Error();
}

Error RestoreSelectedResource(const Context& ctx, sqldb::Handle& tx,
                              const domain::CatalogLink& link, const BindingTimes& at) {
  const std::string& project_id = link.scope.id;
  const int64_t slot = link.slot_index;
  const Time created = at.created, updated = at.updated, now = at.now;
  // The deleted_at IS NULL condition keeps the first deletion time when the same removal is
  // replayed.
  if (link.removed) {
    // Selections are deleted softly: the row stays with its deletion time.
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE project_selected_assets SET deleted_at = ? WHERE id = ? AND "
                      "project_id = ? AND deleted_at IS NULL",
                      now, link.owner_id, project_id)
                  .error());
    return Error();
  }
  PLUVO_TRY(CheckBindingProject(ctx, tx, "project_selected_assets", link.owner_id, project_id));
  std::optional<std::string> source_task;
  if (!link.source_task_id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(bool task,
                           BindingRowExists(ctx, tx, "generation_tasks", link.source_task_id));
    // A source task that no longer exists does not stop the restore: the selection is written with
    // a NULL source task. For generation links, by contrast, a missing task means that nothing is
    // written.
    if (task) source_task = link.source_task_id;
  }
  // A present link is a live selection again, so a deletion time from before goes.
  PLUVO_TRY(tx.Exec(ctx,
                    "INSERT INTO project_selected_assets (id, project_id, resource_type, "
                    "resource_id, resource_title, label, asset_id, source_type, source_task_id, "
                    "source_slot_index, source_document_id, source_section_version_id, "
                    "sort_order, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                    "?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET project_id = "
                    "excluded.project_id, resource_type = excluded.resource_type, resource_id = "
                    "excluded.resource_id, resource_title = excluded.resource_title, label = "
                    "excluded.label, asset_id = excluded.asset_id, source_type = "
                    "excluded.source_type, source_task_id = excluded.source_task_id, "
                    "source_slot_index = excluded.source_slot_index, source_document_id = "
                    "excluded.source_document_id, source_section_version_id = "
                    "excluded.source_section_version_id, sort_order = excluded.sort_order, "
                    "deleted_at = NULL, updated_at = ?",
                    link.owner_id, project_id, link.resource_type,
                    BindingNullWhenEmpty(link.resource_id),
                    BindingNullWhenEmpty(link.resource_title), BindingNullWhenEmpty(link.label),
                    link.asset_id, BindingNullWhenEmpty(link.source_type), source_task, slot,
                    BindingNullWhenEmpty(link.source_document_id),
                    BindingNullWhenEmpty(link.source_section_version_id), int64_t{link.sort_order},
                    created, updated, now)
                .error());
  return Error();
}

// The row has no id of its own; project, scope id, kind and asset together identify it. As the
// project is part of that key, a conflict can only hit a row of the same project, so no
// CheckBindingProject call is needed.
Error RestoreGenerationList(const Context& ctx, sqldb::Handle& tx, const domain::CatalogLink& link,
                            const BindingTimes& at) {
  const std::string& project_id = link.scope.id;
  const Time created = at.created;
  if (link.removed) {
    PLUVO_TRY(tx.Exec(ctx,
                      "DELETE FROM generation_list_assets WHERE project_id = ? AND scope_id = ? "
                      "AND kind = ? AND asset_id = ?",
                      project_id, link.scope_id, link.media_kind, link.asset_id)
                  .error());
    return Error();
  }
  // On a replay only the document and the section change; the four key columns are equal by
  // definition and created_at stays.
  PLUVO_TRY(tx.Exec(ctx,
                    "INSERT INTO generation_list_assets (project_id, scope_id, kind, asset_id, "
                    "document_id, section_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON "
                    "CONFLICT (project_id, scope_id, kind, asset_id) DO UPDATE SET document_id "
                    "= excluded.document_id, section_id = excluded.section_id",
                    project_id, link.scope_id, link.media_kind, link.asset_id, link.document_id,
                    link.section_id, created)
                .error());
  return Error();
}

}  // namespace

// Answers true when the binding is in place or needs no row, and false when the asset, project or
// task it depends on is absent, in which case nothing has been written. Bad kinds and rows of
// another project are errors. Removed links pass the same checks, so a removal whose asset is gone
// also answers false. Everything runs on the caller's transaction, which decides whether the
// writes last.
Result<bool> CatalogProjection::RestoreBinding(const Context& ctx, sqldb::Handle& tx,
                                               const domain::CatalogLink& link) const {
  const std::string& kind = link.kind;
  const bool project_scope = link.scope.kind == domain::kCatalogScopeProject;
  // Tested before any query: a selected resource outside a project scope, for example, is invalid
  // data and not a binding to retry later.
  if (!KnownBindingKind(kind) || (ProjectOnlyKind(kind) && !project_scope)) {
    return Errorf("%w: link kind", domain::ErrInvalidCatalogData);
  }

  PLUVO_ASSIGN_OR_RETURN(bool asset, BindingRowExists(ctx, tx, "library_assets", link.asset_id));
  if (!asset) return false;
  if (project_scope) {
    PLUVO_ASSIGN_OR_RETURN(bool project, BindingRowExists(ctx, tx, "projects", link.scope.id));
    if (!project) return false;
  }
  // Only these two kinds hang on a task through owner_id; for the project-only kinds the task
  // table is not consulted here.
  if (kind == domain::kLinkGenerationInput || kind == domain::kLinkGenerationOutput) {
    PLUVO_ASSIGN_OR_RETURN(bool task, BindingTaskPresent(ctx, tx, link, project_scope));
    if (!task) return false;
  }

  // The clock is read once, so a link with neither time gets equal creation and update times.
  const Time now = tx.Now();
  const BindingTimes at{.now = now,
                        .created = BindingTime(link.created_at, now),
                        .updated = BindingTime(link.updated_at, now)};
  // The kind selects at most one of these calls, and a failing one returns its error at once, so
  // true is reached only after the write succeeded.
  if (kind == domain::kLinkGenerationInput) PLUVO_TRY(RestoreGenerationInput(ctx, tx, link, at));
  if (kind == domain::kLinkGenerationOutput) PLUVO_TRY(RestoreGenerationOutput(ctx, tx, link, at));
  if (kind == domain::kLinkProjectReference) PLUVO_TRY(RestoreProjectReference(ctx, tx, link, at));
  if (kind == domain::kLinkSelectedResource) PLUVO_TRY(RestoreSelectedResource(ctx, tx, link, at));
  if (kind == domain::kLinkGenerationList) PLUVO_TRY(RestoreGenerationList(ctx, tx, link, at));
  // A document binding lives in the document itself; nothing to restore.
  return true;
}

}  // namespace pluvo::repository::assetcatalog
