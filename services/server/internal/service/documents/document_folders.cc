// The folder rules of database projects: the parent chain of a folder and the placement
// of a document about to be stored.
#include <map>
#include <set>

#include "packages/base/format.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {

// Copies a stored row into the record handed to callers. Both row times become RFC 3339 text with
// fractional seconds, while the ids, the name and the sort order pass through unchanged.
documentrecords::DocumentFolder FolderFromRow(
    const repository::documents::DocumentFolderModel& row) {
  return documentrecords::DocumentFolder{
      .id = row.id,
      .name = row.name,
      .parent_id = row.parent_id,
      .sort_order = row.sort_order,
      .created_at = platform::timestamp::FormatRFC3339Nano(row.created_at),
      .updated_at = platform::timestamp::FormatRFC3339Nano(row.updated_at)};
}

// Climbs from parent_id to the top level and fails if the climb meets own_id, an id seen before or
// an unknown id. With f2 inside f1, moving f1 under f2 visits f2, then reaches f1, which is
// already in the set, and is refused. An empty parent_id means the top level and passes without a
// lookup.
Error ValidateFolderParent(const std::vector<documentrecords::DocumentFolder>& folders,
                           std::string_view own_id, std::string_view parent_id) {
  // The map points into folders, so that vector must stay unchanged while the climb runs.
  std::map<std::string, const documentrecords::DocumentFolder*, std::less<>> by_id;
  for (const documentrecords::DocumentFolder& folder : folders) by_id.emplace(folder.id, &folder);
  std::set<std::string, std::less<>> visited = {std::string(own_id)};
  std::string current(parent_id);
  while (!current.empty()) {
    // This also ends the climb when the stored folders already form a loop that leaves out own_id;
    // without it the loop would never finish.
    if (!visited.insert(current).second) {
      return Errorf("%w: 文件夹不能移动到自身或子文件夹", ErrInvalidDocumentInput);
    }
    const auto it = by_id.find(current);
    if (it == by_id.end()) return Errorf("%w: 目标文件夹不存在", ErrInvalidDocumentInput);
    current = it->second->parent_id;
  }
  return Error();
}

// Checks a document's folder, parent and sort order in that sequence, so the first broken rule
// decides the error. On success the folder list goes back to the caller, which can use it without
// another load.
Result<std::vector<documentrecords::DocumentFolder>> Service::ValidateDatabasePlacementUnlocked(
    const Context& ctx, std::string_view project_id,
    const documentrecords::WorkspaceDocument& document,
    std::optional<std::vector<documentrecords::DocumentFolder>> read) const {
  // A list the caller already holds is used as it is; the load happens only when none was given.
  if (!read) {
    PLUVO_ASSIGN_OR_RETURN(read, LoadDatabaseFoldersUnlocked(ctx, project_id));
  }
  std::vector<documentrecords::DocumentFolder> folders = std::move(*read);
  // A document is not a folder, so own_id is empty. That seed can never match, because the climb
  // stops at an empty id.
  PLUVO_TRY(ValidateFolderParent(folders, "", document.folder_id));
  if (!document.parent_id.empty()) {
    return Errorf("%w: 请使用文档文件夹整理文档", ErrInvalidDocumentInput);
  }
  if (document.sort_order < 0) return Errorf("%w: 排序值不能为负数", ErrInvalidDocumentInput);
  return folders;
}

}  // namespace pluvo::service::documents
