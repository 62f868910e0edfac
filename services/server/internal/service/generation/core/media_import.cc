// Media library assets brought into a generation conversation: one finished task per asset,
// without any model, so that library media sits in the history beside generated results.
// Tasks are committed one at a time; a later asset that fails leaves the earlier tasks.
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/held_releases.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/generation/selected/selection_fill.h"
#include "services/server/internal/service/generation/tasks/task_record.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;

namespace {

// Turns ids of library media into finished generation tasks in one conversation. The import works
// in the account view of the request: it checks write access, reserves and resolves the
// conversation, then takes the assets in order. For each it reads the media, builds a record with
// ImportedTask, commits it through the coordinator, reads it back and shapes it with
// ImportedTaskForAnswer. The reservations sit in a HeldReleases for the whole call, so they cover
// the commits and end on every return.
constexpr std::string_view kMediaLibraryRoute = "media-library";

// Attaches the error kind callers sort by, while the text of the cause stays the message they see.
Error ImportRefusal(std::string_view kind, Error cause) { return dg::WrapError(kind, cause); }

// Trims ids and drops blank ones, keeping the order: {" img1 ", "", "img1"} gives {"img1",
// "img1"}. The result can be empty, which the import refuses.
std::vector<std::string> ImportAssetIDs(const std::vector<std::string>& given) {
  std::vector<std::string> ids;
  for (const std::string& id : given) {
    std::string trimmed = strings::TrimSpaceCopy(id);
    // Repeats stay: the same asset twice is imported twice.
    if (!trimmed.empty()) ids.push_back(std::move(trimmed));
  }
  return ids;
}

std::string ImportedAssetTitle(const dg::ImportGenerationMediaAssetsRequest& request,
                               const media::MediaAsset& asset, std::string_view kind) {
  // The request's title comes first and serves every asset of the import; then the asset's own
  // file name, then a fixed label for the kind.
  std::string title = strings::TrimSpaceCopy(request.asset_title);
  if (title.empty()) title = strings::TrimSpaceCopy(asset.filename);
  if (title.empty()) title = kind == "video" ? "素材库视频" : "素材库图片";
  return title;
}

// Expects a kind already checked to be "image" or "video": the choices below treat whatever is not
// "video" as an image.
tasks::GenerationTaskRecord ImportedTask(const dg::ImportGenerationMediaAssetsRequest& request,
                                         std::string_view kind, std::string task_id,
                                         const std::string& conversation_id,
                                         const std::string& project_id,
                                         const media::MediaAsset& asset) {
  // Worked out once, because both the default prompt and the asset slot use it.
  const std::string title = ImportedAssetTitle(request, asset, kind);
  tasks::GenerationTaskRecord task;
  task.id = std::move(task_id);
  task.conversation_id = conversation_id;
  task.project_id = project_id;
  task.document_id = strings::TrimSpaceCopy(request.document_id);
  task.section_id = strings::TrimSpaceCopy(request.section_id);
  task.capability_id = strings::TrimSpaceCopy(request.capability_id);
  if (task.capability_id.empty()) {
    task.capability_id = kind == "video" ? "video.generate" : "image.generate";
  }
  task.kind = std::string(kind);
  task.route_id = std::string(kMediaLibraryRoute);
  task.family_id = std::string(kMediaLibraryRoute);
  task.version_id = std::string(kMediaLibraryRoute);
  task.provider = std::string(kMediaLibraryRoute);
  task.model = "素材库";
  task.prompt = strings::TrimSpaceCopy(request.prompt);
  // With the title "Opening shot" and a blank prompt, this gives "从素材库导入：Opening shot".
  if (task.prompt.empty()) task.prompt = "从素材库导入：" + title;
  task.reference_asset_ids = {asset.id};
  // nlohmann reads each inner list of key and value pairs as an object, so this is an array of two
  // label and value objects. The file entry keeps the library's file name even when the request
  // gives another title.
  task.params[std::string(dg::kParamRequestDetails)] = json::Value(nlohmann::ordered_json::array({
      {{"label", "来源"}, {"value", "素材库"}},
      {{"label", "文件"}, {"value", asset.filename}},
  }));
  task.status = "completed";
  task.message = "已从素材库导入。";
  // The library asset is named by the task's reference, not as an output of its own.
  task.assets.push_back(tasks::GenerationAsset{.kind = asset.kind,
                                               .title = title,
                                               .url = asset.url,
                                               .poster_url = asset.poster_url,
                                               .mime_type = asset.mime_type,
                                               .download_path = asset.download_path,
                                               .slot_index = 0,
                                               .selected = false});
  return task;
}

// The store's record as every generation endpoint answers it. The store keeps "no pack
// releases" as an empty list; the answer leaves it out as it does an absent one.
dg::GenerationTaskRecord ImportedTaskForAnswer(const tasks::GenerationTaskRecord& task) {
  // ForClient returns a record of its own, so clearing the owner below changes only the answer;
  // the stored task keeps it.
  dg::GenerationTaskRecord shown = tasks::ForClient(task);
  shown.owner_account_id.clear();
  shown.skip_default_selection = false;
  if (!shown.source_refs.is_null() && shown.source_refs.get().empty()) {
    shown.source_refs = json::Value();
  }
  return shown;
}

}  // namespace

Result<dg::GenerationTasksResponse> GenerationService::ImportGenerationMediaAssets(
    const Context& request_ctx, dg::ImportGenerationMediaAssetsRequest request) const {
  // Later lookups go through this view's fields, which is what keeps an account to its own assets.
  // The view must outlive f and execution, as both are references into it.
  const GenerationService view = ForContext(request_ctx);
  const Fields& f = *view.fields_;
  const execution::GenerationCoordinator& execution = f.execution;

  // Comes before every other check, so a read-only project is denied before any media is read.
  // Scope and conversation are passed along because the project may be known only through them.
  PLUVO_TRY(
      view.RequireProjectWrite(request.project_id, request.scope_id, request.conversation_id));
  if (!f.generation_tasks || !f.media_assets) {
    return ImportRefusal(dg::kErrorKindInternal,
                         Errorf("generation import service is not configured"));
  }
  // Declared ahead of both reservations so that it outlives them; the one on the resolved
  // conversation is released before the one on the requested id.
  HeldReleases held;
  // Reserves by the id as requested, with no record at hand yet. The second reservation below uses
  // the conversation that was really resolved.
  Result<execution::HeldContext> requested =
      execution.PrepareConversation(request_ctx, request.conversation_id, std::nullopt);
  if (!requested.ok()) return ImportRefusal(dg::kErrorKindConflict, requested.error());
  held.Hold(requested->release);
  Context ctx = requested->ctx;

  // Trimmed but not lowercased: " video " passes and "IMAGE" is refused. A blank kind means image.
  std::string kind = strings::TrimSpaceCopy(request.kind);
  if (kind.empty()) kind = "image";
  if (kind != "image" && kind != "video") {
    return ImportRefusal(
        dg::kErrorKindInvalidInput,
        Errorf("only image or video media assets can be imported into generation history"));
  }
  const std::vector<std::string> asset_ids = ImportAssetIDs(request.asset_ids);
  if (asset_ids.empty()) {
    return ImportRefusal(dg::kErrorKindInvalidInput, Errorf("media asset ids are required"));
  }
  const std::string conversation_id = strings::TrimSpaceCopy(request.conversation_id);
  std::string scope_id = strings::TrimSpaceCopy(request.scope_id);
  // Noted before the default is filled in, so the resolver can tell a scope the caller asked for
  // from "studio" put in here. A request with only the id of a project's conversation is thus not
  // refused for lying outside "studio".
  const bool scope_given = !scope_id.empty();
  if (!scope_given) scope_id = "studio";
  std::string project_id = scope::GenerationProjectIDForRequest(request.project_id, "");

  // A title names a conversation the import creates; without an id the scope's default
  // conversation receives the tasks instead.
  if (!strings::TrimSpace(request.conversation_title).empty() && !conversation_id.empty()) {
    // Has to run before the resolve below, which looks the conversation up by the same id. Only
    // the error is used here.
    PLUVO_TRY(view.CreateGenerationConversation({.id = conversation_id,
                                                 .scope_id = scope_id,
                                                 .kind = kind,
                                                 .title = request.conversation_title})
                  .error());
  }
  PLUVO_ASSIGN_OR_RETURN(
      tasks::GenerationConversationRecord conversation,
      execution.ResolveConversationWithScopeFilter(conversation_id, scope_id, kind, scope_given));
  // The resolved id can differ from the requested one: a blank id may have become
  // "conversation-studio-image-default". The context of the first reservation goes in, and the one
  // that comes back is used for the commits.
  Result<execution::HeldContext> prepared =
      execution.PrepareConversation(ctx, conversation.id, conversation);
  if (!prepared.ok()) return ImportRefusal(dg::kErrorKindConflict, prepared.error());
  held.Hold(prepared->release);
  ctx = prepared->ctx;
  // A project named in the request wins. Otherwise the scope decides: "project-p1" gives "p1",
  // while "studio" gives none, and then assets of any project match below.
  if (project_id.empty()) {
    project_id = scope::GenerationProjectIDFromScopeID(conversation.scope_id);
  }

  dg::GenerationTasksResponse answer;
  for (const std::string& asset_id : asset_ids) {
    Result<media::FoundMediaAsset> read = f.media_assets->Get(asset_id);
    if (!read.ok()) return ImportRefusal(dg::kErrorKindInternal, read.error());
    // A missing asset and one of another project get the same answer, so the caller does not learn
    // that the id exists elsewhere. Assets without a project match every project.
    if (!read->found ||
        !selected::MediaAssetMatchesGenerationProject(read->asset.project_id, project_id)) {
      return ImportRefusal(dg::kErrorKindNotFound,
                           Errorf("media asset %q was not found", asset_id));
    }
    if (read->asset.kind != kind) {
      return ImportRefusal(dg::kErrorKindInvalidInput,
                           Errorf("media asset %q is not a %s", asset_id, kind));
    }
    // The route becomes the start of the id, as in "media-library-...". The id is copied into the
    // record below, so it is still there for the read after the commit.
    Result<std::string> task_id = f.generation_tasks->NewID(kMediaLibraryRoute);
    if (!task_id.ok()) return ImportRefusal(dg::kErrorKindInternal, task_id.error());
    tasks::GenerationTaskRecord task =
        ImportedTask(request, kind, *task_id, conversation.id, project_id, read->asset);
    if (Error err = execution.CommitImported(ctx, std::move(task))) {
      return ImportRefusal(dg::kErrorKindInternal, err);
    }
    // The local record was moved into the commit, and the answer should show what the store holds,
    // so the task is read again by its id.
    Result<std::pair<tasks::GenerationTaskRecord, bool>> stored = f.generation_tasks->Get(*task_id);
    if (!stored.ok()) return ImportRefusal(dg::kErrorKindInternal, stored.error());
    if (!stored->second) {
      return ImportRefusal(dg::kErrorKindNotFound, Errorf("generation task not found"));
    }
    answer.tasks.push_back(ImportedTaskForAnswer(stored->first));
  }
  return answer;
}

}  // namespace pluvo::service::generation::core
