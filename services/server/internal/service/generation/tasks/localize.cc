// Before a task is written every asset it uses must belong to its project: references and
// results are linked into the project through the media facade and the record is
// rewritten to name the project's copies. A project with its own catalog also turns URL
// references into catalog assets.
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "packages/base/strings.h"
#include "services/server/internal/domain/catalog_link.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/generation/inputs/compact_strings.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/generation/tasks/selection_rules.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::service::generation::tasks {
namespace {

// The params entry RebindReferences edits: an array of objects whose "assetId" and "url" name a
// reference. A task without it, or with a value that is not an array, keeps its params unchanged.
constexpr std::string_view kReferenceBindingsParam = "_quorvel_reference_bindings";

// The id depends only on the scope, the kind, the task and the target, so repeating the same step
// for a task gives the same id.
std::string CopyOperationID(const domain::CatalogScope& scope, std::string_view kind,
                            std::string_view task_id, std::string_view target) {
  std::string owner(task_id);
  // The NUL keeps the two parts apart: task "t1" with target "2x" and task "t12" with target "x"
  // would otherwise both become "t12x" and share one operation id.
  owner.push_back('\0');
  owner += target;
  return domain::CatalogUseID(scope.kind, scope.id, kind, owner, 0);
}

// The id as one URL path segment: unreserved characters and "$&+:=@" stay as they are.
std::string PathSegmentEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned because isalnum is undefined for negative values and c >> 4 indexes kHex. A
  // "/" (0x2F) becomes "%2F", so an id cannot add a path segment of its own.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-._~$&+:=@").find(c) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0x0f]};
    }
  }
  return out;
}

// Points every reference binding that names a copied asset (by id or by a local URL of
// it) at the project's copy.
void RebindReferences(GenerationParams* params, const std::map<std::string, MediaAsset>& copies) {
  auto it = params->find(std::string(kReferenceBindingsParam));
  if (it == params->end() || !it->second.get().is_array()) return;
  // The bindings are edited in a copy that replaces the param as a whole once the loop has
  // finished.
  nlohmann::ordered_json bindings = it->second.get();
  for (nlohmann::ordered_json& binding : bindings) {
    if (!binding.is_object()) continue;
    // Gives the trimmed text of a field, or an empty string when the field is absent or not a
    // string, so a malformed binding is passed over and does not throw.
    auto text = [&](const char* key) {
      auto f = binding.find(key);
      return f != binding.end() && f->is_string() ? strings::TrimSpaceCopy(f->get<std::string>())
                                                  : std::string();
    };
    // The id decides when it names a copied asset; the url is consulted only after that lookup
    // misses.
    auto found = copies.find(text("assetId"));
    if (found == copies.end()) {
      auto [route, local] = inputs::LocalAssetRouteFromURL(text("url"));
      if (local) found = copies.find(route.asset_id);
    }
    // A binding that matches no copy keeps its id and url as they were.
    if (found == copies.end()) continue;
    binding["assetId"] = found->second.id;
    binding["url"] = found->second.url;
  }
  it->second = json::Value(std::move(bindings));
}

}  // namespace

// Leaves the task untouched and succeeds when there is no resolver or the project has no catalog;
// a catalog without the media facade is an error. References are settled first, outputs second. A
// failure among the outputs returns with the reference fields already rewritten, so the caller
// must not store the task after an error.
Error Service::LocalizeCatalogTask(const Context& ctx, GenerationTaskRecord* task) const {
  if (shared_->database_project && shared_->database_project(ctx, task->project_id)) {
    return LocalizeDatabaseTask(ctx, task);
  }
  if (!HasCatalogResolver()) return Error();
  PLUVO_ASSIGN_OR_RETURN(
      std::shared_ptr<CatalogService> catalog,
      shared_->catalog(ctx, scope::GenerationProjectIDForRequest(task->project_id, "")));
  if (!catalog) return Error();
  if (!catalog_media_) return Error("catalog media service is not configured");
  const domain::CatalogScope scope = catalog->Scope();

  std::vector<std::string> ids;
  for (const std::string& url : task->reference_urls) {
    auto [route, local] = inputs::LocalAssetRouteFromURL(url);
    if (local && route.store == "project") {
      // A project URL may only name a reference of the task's own project; another project's is
      // refused as a conflict and not copied across.
      if (route.project_id != task->project_id) return domain::ErrCatalogConflict;
      // The URL carries a reference id, which is resolved to the id of the asset behind it so that
      // the steps below work on asset ids alone.
      PLUVO_ASSIGN_OR_RETURN(std::string id, catalog_media_->ProjectReferencePhysicalID(
                                                 ctx, task->project_id, route.asset_id));
      ids.push_back(std::move(id));
    } else if (local && route.store == "media" && !route.asset_id.empty()) {
      ids.push_back(route.asset_id);
    } else {
      // Everything else, a URL that is not local as well as a local one matching neither case
      // above, is imported. The URL is part of the operation id, so two URLs of one task count as
      // two operations.
      Result<MediaAsset> imported = catalog_media_->ImportReferenceURL(
          ctx, task->project_id, url, CopyOperationID(scope, "copy-reference-url", task->id, url));
      if (!imported.ok()) return Errorf("materializing task reference: %w", imported.error());
      ids.push_back(imported->id);
    }
  }
  // Ids taken from URLs come before the ones the task listed directly; from here on both are
  // handled alike.
  ids.insert(ids.end(), task->reference_asset_ids.begin(), task->reference_asset_ids.end());

  PLUVO_ASSIGN_OR_RETURN(std::vector<domain::CatalogLink> inputs,
                         catalog->OwnerLinks(ctx, domain::kLinkGenerationInput, task->id));
  std::set<std::string> linked;
  for (const domain::CatalogLink& link : inputs) {
    // Removed links do not count: an asset whose link was removed has to go through the media
    // facade again.
    if (!link.removed) linked.insert(link.asset_id);
  }
  std::map<std::string, MediaAsset> copies;
  std::vector<std::string> kept;
  for (const std::string& id : inputs::UniqueCompactStrings(ids)) {
    MediaAsset asset;
    // An asset already linked as this task's input is taken as it is, without a call to the
    // facade. This lets a task be localized again: its reference ids then name the copies, and
    // those that are linked pass straight through.
    if (linked.contains(id)) {
      asset.id = id;
      asset.url = "/api/v1/media-assets/" + PathSegmentEscape(id) + "/content";
    } else {
      PLUVO_ASSIGN_OR_RETURN(
          asset, catalog_media_->EnsureProjectLocalAsset(
                     ctx, task->project_id, id,
                     {.operation_id = CopyOperationID(scope, "copy-input", task->id, id)}));
    }
    // The id must be read before the next line moves the asset away. The map is keyed by the id
    // the task used, not by the copy's, because the bindings still name the former.
    kept.push_back(asset.id);
    copies[id] = std::move(asset);
  }
  // Made unique a second time because two different source ids may lead to the same copy. The URLs
  // can go, since each has been turned into an id above.
  task->reference_asset_ids = inputs::UniqueCompactStrings(kept);
  task->reference_urls.clear();
  RebindReferences(&task->params, copies);

  // Outputs are rewritten in a copy, so an error halfway leaves task->assets as it was.
  std::vector<GenerationAsset> assets = task->assets;
  for (GenerationAsset& asset : assets) {
    const std::string id = TaskAssetID(asset);
    // An output that names no asset has nothing to copy and keeps its fields.
    if (id.empty()) continue;
    PLUVO_ASSIGN_OR_RETURN(
        MediaAsset copy,
        catalog_media_->EnsureProjectLocalAsset(
            ctx, task->project_id, id,
            {.operation_id = CopyOperationID(scope, "copy-output", task->id, id)}));
    asset.asset_id = copy.id;
    asset.url = copy.url;
    asset.download_path = copy.download_path;
    asset.mime_type = copy.mime_type;
    asset.width = copy.width;
    asset.height = copy.height;
  }
  task->assets = std::move(assets);
  return Error();
}

// Unlike the catalog path, this one makes assets available under their own ids, imports nothing,
// and treats a missing media facade as nothing to do.
Error Service::LocalizeDatabaseTask(const Context& ctx, GenerationTaskRecord* task) const {
  if (!catalog_media_) return Error();
  std::vector<std::string> ids = task->reference_asset_ids;
  std::vector<std::string> outside_urls;
  for (const std::string& url : task->reference_urls) {
    // Library URLs become ids, the rest stay URLs: one library URL for a1 and one outside URL end
    // as a reference id a1 and a single remaining URL.
    if (std::string id = inputs::LibraryAssetIDFromURL(url); !id.empty()) {
      ids.push_back(std::move(id));
    } else {
      outside_urls.push_back(url);
    }
  }
  ids = inputs::UniqueCompactStrings(ids);
  for (const std::string& id : ids) {
    // Only the error matters here; the returned asset is dropped because the task keeps the
    // original id. The task's reference fields change only after every id has succeeded.
    PLUVO_TRY(catalog_media_->EnsureProjectLocalAsset(ctx, task->project_id, id, {}).error());
  }
  task->reference_asset_ids = std::move(ids);
  task->reference_urls = std::move(outside_urls);
  for (GenerationAsset& asset : task->assets) {
    const std::string id = TaskAssetID(asset);
    if (id.empty()) continue;
    PLUVO_ASSIGN_OR_RETURN(MediaAsset copy,
                           catalog_media_->EnsureProjectLocalAsset(ctx, task->project_id, id, {}));
    // The original id is kept and only the url, path and type come from the result; width and
    // height stay as the task had them.
    asset.asset_id = id;
    asset.url = copy.url;
    asset.download_path = copy.download_path;
    asset.mime_type = copy.mime_type;
  }
  return Error();
}

}  // namespace pluvo::service::generation::tasks
