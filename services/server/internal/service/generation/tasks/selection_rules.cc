/*
 * Turns generation task records into project selection rows, compares such rows, and resolves
 * where an asset's file lies. A slot number is first mapped to a list position, the asset there is
 * checked, a row is filled from task and asset, and the id is hashed last because it depends on
 * the filled fields. The default-selection checks read the same slot and asset id helpers, so
 * deleted slots and assets without an id are skipped alike. The functions keep no state between
 * calls and report a refusal through their result: an empty text, -1, a false flag or a missing
 * row.
 */
#include "services/server/internal/service/generation/tasks/selection_rules.h"

#include <set>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"
#include "services/server/internal/service/generation/tasks/asset_rows.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_status.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::generation::tasks {
namespace {

// Folds an absent text and a blank one into "", so the rules below need only one emptiness check.
std::string TrimRuleText(const std::optional<std::string>& text) {
  return strings::TrimSpaceCopy(text.value_or(""));
}

// Goes the other way, from "" to absent. It does not trim, so callers pass text that is already
// trimmed; "  " would count as present.
std::optional<std::string> Present(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A workspace-level asset keeps hidden workspace paths as they are and everything else
// below the library directory.
constexpr std::string_view kHiddenWorkspacePrefix = ".quorvel-pluvo/";

}  // namespace

// Hashes the project, resource type, resource id, resource title and either the task slot or the
// asset id. The fields must be final before the call: a later change of title, for example, would
// give the same selection another id.
std::string ProjectSelectedAssetID(const repo::ProjectSelectedAssetModel& row) {
  const std::string task = TrimRuleText(row.source_task_id);
  // The slot form needs both a task id and a slot of 0 or more: task "t1" with slot 0 gives
  // "task:t1:0". A row with a task but slot -1 is identified by its asset id instead.
  std::string task_part = !task.empty() && row.source_slot_index >= 0
                              ? Sprintf("task:%s:%d", task, row.source_slot_index)
                              : strings::TrimSpaceCopy(row.asset_id);
  std::string key = domain::CleanProjectID(row.project_id);
  for (const std::string& part :
       {strings::TrimSpaceCopy(row.resource_type), TrimRuleText(row.resource_id),
        TrimRuleText(row.resource_title), task_part}) {
    // The zero byte marks where each field begins. Without it "ab" followed by "c" would hash like
    // "a" followed by "bc". Empty fields still add their separator, so a missing id and a missing
    // title stay distinct.
    key.push_back('\0');
    key += part;
  }
  // The first 24 hex digits are 96 bits of the digest. The length, the field order and the
  // separator are all part of the id, so changing one of them would stop new ids from matching
  // stored ones.
  return "selected-" + crypto::Sha256Hex(key).substr(0, 24);
}

std::optional<std::string> NormalizedSelectedAssetLabel(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  return Present(strings::TrimSpaceCopy(*label));
}

std::string NormalizeProjectSelectedAssetSourceType(std::string_view source_type) {
  std::string t = strings::TrimSpaceCopy(source_type);
  // The comparison is case-sensitive after trimming: " edited " is accepted as "edited", while
  // "Edited" ends as "".
  if (t == "generated" || t == "uploaded" || t == "imported" || t == "document" || t == "edited") {
    return t;
  }
  return "";
}

repo::ProjectSelectedAssetModel NormalizeProjectSelectedAssetModelForUpsert(
    repo::ProjectSelectedAssetModel row) {
  // A source type that is not blank is kept as it stands, even one
  // NormalizeProjectSelectedAssetSourceType would reject. The order below matters because a row
  // made from a task slot can carry a task, a document and an asset at once, and the task has to
  // win. With none of the three the type stays blank.
  if (TrimRuleText(row.source_type).empty()) {
    if (!TrimRuleText(row.source_task_id).empty()) {
      row.source_type = "generated";
    } else if (!TrimRuleText(row.source_document_id).empty()) {
      row.source_type = "document";
    } else if (!strings::TrimSpace(row.asset_id).empty()) {
      row.source_type = "uploaded";
    }
  }
  return row;
}

// A source task alone does not count: a row naming only a task and slot gives false until an asset
// id or document is filled in.
bool ProjectSelectedAssetModelHasDirectPayload(const repo::ProjectSelectedAssetModel& row) {
  return !strings::TrimSpace(row.asset_id).empty() || !TrimRuleText(row.source_document_id).empty();
}

std::pair<std::string, std::string> SelectedAssetResourceFromTask(
    const GenerationTaskRecord& task) {
  std::string document = strings::TrimSpaceCopy(task.document_id);
  std::string section = strings::TrimSpaceCopy(task.section_id);
  // Both or neither: a caller may test just one half of the pair, as
  // ShouldDefaultSelectGenerationAsset does with the document.
  if (document.empty() || section.empty()) return {"", ""};
  return {std::move(document), std::move(section)};
}

std::string TaskAssetID(const GenerationAsset& asset) {
  std::string id = strings::TrimSpaceCopy(asset.asset_id);
  return id.empty() ? inputs::LibraryAssetIDFromURL(asset.url) : id;
}

// The effective slot depends on the stored number and on the position, so the list has to be
// scanned; a slot must not be used as an index into task.assets.
int GenerationAssetPositionAtSlot(const GenerationTaskRecord& task, int64_t slot) {
  if (slot < 0) return -1;
  for (size_t p = 0; p < task.assets.size(); ++p) {
    if (AssetSlotIndex(task.assets[p], p) == slot) return static_cast<int>(p);
  }
  return -1;
}

namespace {

// Fills everything but the id, with the task's section as the resource id. Callers reject an empty
// asset_id first and then set the id from the finished row.
repo::ProjectSelectedAssetModel SlotSelection(const GenerationTaskRecord& task,
                                              const GenerationAsset& asset, int64_t slot) {
  repo::ProjectSelectedAssetModel row;
  row.project_id = domain::CleanProjectID(task.project_id);
  row.resource_type = SelectedResourceType(task.resource_type);
  row.resource_id = Present(strings::TrimSpaceCopy(task.section_id));
  row.resource_title = Present(strings::TrimSpaceCopy(asset.title));
  row.asset_id = TaskAssetID(asset);
  row.source_type = "generated";
  row.source_task_id = Present(strings::TrimSpaceCopy(task.id));
  row.source_slot_index = slot;
  row.source_document_id = Present(strings::TrimSpaceCopy(task.document_id));
  row.source_section_version_id = Present(strings::TrimSpaceCopy(task.source_section_version_id));
  row.created_at = domain::TimeFromString(task.created_at);
  row.updated_at = domain::TimeFromString(task.updated_at);
  return row;
}

}  // namespace

std::pair<repo::ProjectSelectedAssetModel, bool> ProjectSelectedAssetModelFromTaskAsset(
    int64_t slot, bool include_deleted, const GenerationTaskRecord& task) {
  if (domain::CleanProjectID(task.project_id).empty() ||
      SelectedResourceType(task.resource_type).empty() || slot < 0) {
    return {{}, false};
  }
  // include_deleted lifts this one check only; the kind, the asset id and the project are still
  // required.
  if (!include_deleted && GenerationDeletedAssetSlotSet(task.deleted_asset_slots).contains(slot)) {
    return {{}, false};
  }
  const int position = GenerationAssetPositionAtSlot(task, slot);
  if (position < 0) return {{}, false};
  const GenerationAsset& asset = task.assets[position];
  if (!IsMediaKind(asset.kind)) return {{}, false};
  repo::ProjectSelectedAssetModel row = SlotSelection(task, asset, slot);
  if (row.asset_id.empty()) return {{}, false};
  row.id = ProjectSelectedAssetID(row);
  return {std::move(row), true};
}

// Unlike the single-slot function this one requires the selected flag and has no way to include
// deleted slots. Assets that do not qualify are passed over, so the result may be shorter than the
// asset list.
std::vector<repo::ProjectSelectedAssetModel> ProjectSelectedAssetModelsFromRecord(
    const GenerationTaskRecord& task) {
  std::vector<repo::ProjectSelectedAssetModel> rows;
  if (domain::CleanProjectID(task.project_id).empty() ||
      SelectedResourceType(task.resource_type).empty()) {
    return rows;
  }
  const std::set<int64_t> deleted = GenerationDeletedAssetSlotSet(task.deleted_asset_slots);
  for (size_t p = 0; p < task.assets.size(); ++p) {
    const GenerationAsset& asset = task.assets[p];
    const int64_t slot = AssetSlotIndex(asset, p);
    if (deleted.contains(slot) || !asset.selected || !IsMediaKind(asset.kind)) continue;
    repo::ProjectSelectedAssetModel row = SlotSelection(task, asset, slot);
    if (row.asset_id.empty()) continue;
    row.id = ProjectSelectedAssetID(row);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool SameProjectSelectedResourceKind(std::string_view media_kind,
                                     const repo::ProjectSelectedAssetModel& existing,
                                     const repo::ProjectSelectedAssetModel& candidate) {
  if (domain::CleanProjectID(existing.project_id) != domain::CleanProjectID(candidate.project_id))
    return false;
  if (strings::TrimSpace(existing.resource_type) != strings::TrimSpace(candidate.resource_type))
    return false;
  if (TrimRuleText(existing.resource_id) != TrimRuleText(candidate.resource_id)) return false;
  // The stored row's kind comes from its loaded asset. Without one the kind is "", which equals no
  // real media kind, so such a row is not displaced.
  const std::string existing_kind =
      existing.asset ? strings::TrimSpaceCopy(existing.asset->kind) : std::string();
  if (existing_kind != strings::TrimSpace(media_kind)) return false;
  const std::string a = TrimRuleText(candidate.source_document_id),
                    b = TrimRuleText(existing.source_document_id);
  // Documents separate two selections only when both name one: "d1" against "d2" differs, "d1"
  // against an absent document matches.
  return a.empty() || b.empty() || a == b;
}

bool ShouldDefaultSelectGenerationAsset(const GenerationTaskRecord& task) {
  auto [document, section] = SelectedAssetResourceFromTask(task);
  // Testing the document covers the section too, since the pair is empty when either is blank. The
  // assets are not looked at, so a true result still needs
  // FirstDefaultSelectableGenerationAssetIndex to find one.
  return task.owner_account_id.empty() && !task.skip_default_selection &&
         IsCompletedGenerationTaskStatus(task.status) && IsMediaKind(task.kind) &&
         strings::TrimSpace(task.route_id) != "media-library" &&
         !domain::CleanProjectID(task.project_id).empty() &&
         !SelectedResourceType(task.resource_type).empty() && !document.empty();
}

int FirstDefaultSelectableGenerationAssetIndex(const GenerationTaskRecord& task) {
  const std::set<int64_t> deleted = GenerationDeletedAssetSlotSet(task.deleted_asset_slots);
  const std::string_view kind = strings::TrimSpace(task.kind);
  for (size_t p = 0; p < task.assets.size(); ++p) {
    const GenerationAsset& asset = task.assets[p];
    // Deletion is recorded by effective slot while the result is a position, so the two numbers
    // must not be swapped.
    if (deleted.contains(AssetSlotIndex(asset, p))) continue;
    if (strings::TrimSpace(asset.kind) != kind || TaskAssetID(asset).empty()) continue;
    return static_cast<int>(p);
  }
  return -1;
}

std::string GenerationAssetDownloadPath(const repo::AssetModel& asset,
                                        std::string_view workspace_dir) {
  const std::string rel = strings::TrimSpaceCopy(asset.rel_path);
  if (rel.empty()) return "";
  // An absolute path is returned cleaned, without consulting project or workspace:
  // "/abs/./dir/../a.png" gives "/abs/a.png".
  if (rel.starts_with("/")) return filepath::Clean(rel);
  // A stored relative path never leads out of the directory it is relative to.
  if (const std::string cleaned = filepath::Clean(rel);
      cleaned == ".." || cleaned.starts_with("../")) {
    // "library/../../outside.png" cleans to "../outside.png" and ends here.
    return "";
  }
  const std::string project = domain::CleanProjectID(TrimRuleText(asset.project_id));
  if (project.empty()) {
    const std::string base = workspacepaths::ResolveWorkspaceDir(workspace_dir);
    if (rel.starts_with(kHiddenWorkspacePrefix)) return filepath::Join(base, rel);
    std::string_view rest = rel;
    // Drops the 8 characters of "library/" so that the join does not double it: "assets/a.png" and
    // "library/assets/a.png" both end at library/assets/a.png under the base.
    if (rest.starts_with("library/")) rest.remove_prefix(8);
    return filepath::Join(base, "library", rest);
  }
  std::string dir;
  if (asset.project) {
    dir = strings::TrimSpaceCopy(asset.project->project_dir);
    // The relative directory is a fallback, used only when the project's own directory is blank.
    if (dir.empty() && !strings::TrimSpace(asset.project->relative_dir).empty()) {
      dir = filepath::Join(workspacepaths::ResolveWorkspaceDir(workspace_dir),
                           asset.project->relative_dir);
    }
  }
  // This has to come before the final resolve, which would turn "" into the default workspace and
  // place a project's asset there.
  if (dir.empty()) return "";
  return filepath::Join(workspacepaths::ResolveWorkspaceDir(dir), rel);
}

SelectedGenerationAssetRecord SelectedGenerationAssetRecordFromModel(
    const repo::ProjectSelectedAssetModel& row, std::string_view workspace_dir) {
  SelectedGenerationAssetRecord r;
  r.id = row.id;
  r.task_id = r.source_task_id = TrimRuleText(row.source_task_id);
  // Both index fields hold the slot number, not a position in the task's asset list.
  r.asset_index = r.source_asset_index = row.source_slot_index;
  r.resource_type = row.resource_type;
  r.resource_id = TrimRuleText(row.resource_id);
  r.resource_title = TrimRuleText(row.resource_title);
  r.label = row.label;
  r.media_asset_id = row.asset_id;
  r.title = r.resource_title;
  // Without a loaded asset the kind, URLs, sizes and download path keep their defaults; the
  // filename serves as title only when the resource title is blank.
  if (row.asset) {
    const repo::AssetModel& a = *row.asset;
    r.kind = a.kind;
    if (r.title.empty()) r.title = strings::TrimSpaceCopy(a.filename);
    r.url = a.url;
    r.poster_url = a.poster_url;
    r.palette_color = a.palette_color;
    r.palette_version = a.palette_version;
    r.metadata_status = a.metadata_status;
    r.width = a.width;
    r.height = a.height;
    r.mime_type = a.mime_type;
    r.download_path = GenerationAssetDownloadPath(a, workspace_dir);
  }
  r.source_type = TrimRuleText(row.source_type);
  r.source_document_id = TrimRuleText(row.source_document_id);
  r.source_section_version_id = TrimRuleText(row.source_section_version_id);
  r.sort_order = row.sort_order;
  r.created_at = domain::StringFromTime(row.created_at);
  r.updated_at = domain::StringFromTime(row.updated_at);
  return r;
}

}  // namespace pluvo::service::generation::tasks
