/*
 * Wraps the media facade and the project assets in small adapters that translate between media
 * records and the value types of the inputs interfaces. A lookup has three outcomes: an error, a
 * success marked as not found, or a success with a copied record. Reading content works
 * differently: the adapter looks the record up again by its ids and treats a missing one as an
 * error. The adapters are private to this translation unit, and callers get them as shared
 * pointers to the interfaces from the three functions at the end.
 */
#include "services/server/internal/service/generation/core/media_sources.h"

#include <string>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/format.h"

namespace pluvo::service::generation::core {

namespace {

// Copies field by field, so the result does not depend on the lifetime of the facade's record. A
// field added to the media record reaches reference resolution only if it is also listed here.
inputs::ReferenceMediaAsset ReferenceAsset(const media::MediaAsset& asset) {
  return {.id = asset.id,
          .kind = asset.kind,
          .filename = asset.filename,
          .mime_type = asset.mime_type,
          .size_bytes = asset.size_bytes,
          .url = asset.url,
          .source_url = asset.source_url,
          .project_id = asset.project_id,
          .storage_kind = asset.storage_kind,
          .file_path = asset.file_path,
          .duration_seconds = asset.duration_seconds,
          .width = asset.width,
          .height = asset.height};
}

// Shared by both lookups below so that they report alike. A missing asset is a success with found
// unset, so a caller has to check the result first and the found flag second.
Result<inputs::FoundAsset<inputs::ReferenceMediaAsset>> FoundReference(
    Result<media::FoundMediaAsset> found) {
  if (!found.ok()) return found.error();
  if (!found->found) return inputs::FoundAsset<inputs::ReferenceMediaAsset>{};
  return inputs::FoundAsset<inputs::ReferenceMediaAsset>{ReferenceAsset(found->asset), true};
}

class FacadeReferences final : public inputs::ProjectScopedMediaReferenceSource {
 public:
  explicit FacadeReferences(media::MediaAssets media) : media_(std::move(media)) {}

  Result<inputs::FoundAsset<inputs::ReferenceMediaAsset>> Get(std::string_view id) override {
    return FoundReference(media_.Get(id));
  }
  Result<inputs::FoundAsset<inputs::ReferenceMediaAsset>> GetForProject(
      std::string_view project_id, std::string_view id) override {
    return FoundReference(media_.GetForProject(project_id, id));
  }
  // The content is read from the library's own record, never from the paths the caller
  // holds, so a record changed on its way cannot point the read elsewhere.
  Result<std::string> DataURIValue(const inputs::ReferenceMediaAsset& asset) override {
    // Only the id is taken from the caller's asset.
    PLUVO_ASSIGN_OR_RETURN(media::FoundMediaAsset found, media_.Get(asset.id));
    // Unlike Get, absence is an error here, because there is no content to return. An asset
    // removed after it was resolved ends up on this branch.
    if (!found.found) return Errorf("参考素材不存在：%s", asset.id.c_str());
    return media_.DataURIValue(found.asset);
  }

 private:
  media::MediaAssets media_;
};

class FacadeInlineReferences final : public inputs::InlineReferenceStore {
 public:
  explicit FacadeInlineReferences(media::MediaAssets media) : media_(std::move(media)) {}

  Result<inputs::InlineReferenceAsset> SaveBase64WithContext(
      const Context& ctx, std::string_view kind, std::string_view mime_type, std::string_view data,
      std::string_view file_name, const inputs::InlineReferenceSaveOptions& options) override {
    // Only the project and the source are carried over from the caller's options. The file name
    // arrives as a view and is copied, so the save options own their text.
    media::MediaAssetSaveOptions save{.project_id = options.project_id,
                                      .source = options.source,
                                      .filename = std::string(file_name)};
    PLUVO_ASSIGN_OR_RETURN(media::MediaAsset saved,
                           media_.SaveBase64WithContext(ctx, kind, mime_type, data, "", save));
    // The caller gets back just the id and the URL, enough to refer to the saved asset in place of
    // the inline data.
    return inputs::InlineReferenceAsset{.id = saved.id, .url = saved.url};
  }

 private:
  media::MediaAssets media_;
};

class ProjectReferences final : public inputs::ProjectReferenceSource {
 public:
  // Takes shared ownership and expects a non-null pointer: the methods dereference assets_ without
  // checking, and ProjectAssetReferences filters out null before constructing.
  explicit ProjectReferences(std::shared_ptr<const media::ProjectAssets> assets)
      : assets_(std::move(assets)) {}

  Result<inputs::FoundAsset<inputs::ReferenceProjectAsset>> Get(std::string_view project_id,
                                                                std::string_view id) override {
    // The interface passes no context, so the lookup runs under the background one, and a caller's
    // cancellation or deadline does not reach it.
    PLUVO_ASSIGN_OR_RETURN(media::FoundProjectAsset found,
                           assets_->Get(Context::Background(), project_id, id));
    if (!found.found) return inputs::FoundAsset<inputs::ReferenceProjectAsset>{};
    // Refers into the local found, which is enough because the fields are copied into the result
    // before it goes out of scope.
    const media::ProjectAssetRecord& record = found.record;
    return inputs::FoundAsset<inputs::ReferenceProjectAsset>{{.id = record.id,
                                                              .project_id = record.project_id,
                                                              .kind = record.kind,
                                                              .filename = record.filename,
                                                              .size_bytes = record.size_bytes,
                                                              .url = record.url,
                                                              .width = record.width,
                                                              .height = record.height},
                                                             true};
  }
  Result<std::string> DataURIValue(const inputs::ReferenceProjectAsset& asset) override {
    // Reads the record again by project and id together, so the content comes from the stored
    // record and not from the fields the caller passed in.
    PLUVO_ASSIGN_OR_RETURN(media::FoundProjectAsset found,
                           assets_->Get(Context::Background(), asset.project_id, asset.id));
    if (!found.found) return Errorf("参考素材不存在：%s", asset.id.c_str());
    return assets_->DataURIValue(found.record);
  }

 private:
  std::shared_ptr<const media::ProjectAssets> assets_;
};

}  // namespace

std::shared_ptr<inputs::ProjectScopedMediaReferenceSource> MediaReferences(
    media::MediaAssets media) {
  return std::make_shared<FacadeReferences>(std::move(media));
}

std::shared_ptr<inputs::InlineReferenceStore> MediaInlineReferences(media::MediaAssets media) {
  return std::make_shared<FacadeInlineReferences>(std::move(media));
}

std::shared_ptr<inputs::ProjectReferenceSource> ProjectAssetReferences(
    std::shared_ptr<const media::ProjectAssets> assets) {
  // Passing null through lets the caller see that there is no project source, instead of holding
  // an adapter that would crash on its first lookup.
  if (!assets) return nullptr;
  return std::make_shared<ProjectReferences>(std::move(assets));
}

}  // namespace pluvo::service::generation::core
