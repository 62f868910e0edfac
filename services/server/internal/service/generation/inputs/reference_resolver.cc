/*
 * Turns the references of a generation request into values a provider can read, in two passes. At
 * submission, Resolve yields URLs or data URIs; at execution, ResolveLocal swaps this server's
 * asset routes for data URIs and fills in metadata. Both rely on ResolveValuesWithMetadata, which
 * splits its input into plain values, project assets and media assets, while the Add methods load,
 * check and append one asset each. A Pass carries the mode and project through these calls, and
 * results gather in a Resolved.
 */
#include "services/server/internal/service/generation/inputs/reference_resolver.h"

#include <optional>

#include "packages/base/base64.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/service/generation/inputs/compact_strings.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"
#include "services/server/internal/service/generation/inputs/reference_lists.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"

namespace pluvo::service::generation::inputs {

using domain::generationrecords::GenerationMessageRequest;
using generationengine::ReferenceMetadata;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Separates the refusals so that each gets its own message. kLeftOut is the odd one: it may mean a
// silent omission or come with an error of its own.
enum class KindOutcome { kAccepted, kLeftOut, kUnsupported, kNotImage, kVideoRefused };

// Applies the kind rules alone, without looking at size. *fail is set in a single case, audio on a
// declared video route without audio support; on an undeclared one it stays ok and the asset is
// just skipped. Kinds other than audio, image and video are unsupported.
KindOutcome ReferenceKindOutcome(const ReferenceResolutionPolicy& policy, const std::string& kind,
                                 Error* fail) {
  if (kind == "audio") {
    if (policy.allows_audio) return KindOutcome::kAccepted;
    if (policy.kind != "video") return KindOutcome::kUnsupported;
    if (policy.declared) *fail = Error("此模型不支持音频参考素材");
    return KindOutcome::kLeftOut;
  }
  if (kind == "image") return KindOutcome::kAccepted;
  if (kind == "video") {
    // Tested before allows_video, so an image route refuses video whatever that switch says.
    if (policy.kind == "image") return KindOutcome::kNotImage;
    if (!policy.allows_video) return KindOutcome::kVideoRefused;
    return KindOutcome::kAccepted;
  }
  return KindOutcome::kUnsupported;
}

// The size, non-image and kind rules of one asset; ok with *accepted false when the asset
// is left out silently.
Error CheckReferenceAsset(const ReferenceResolutionPolicy& policy, std::string_view store,
                          const std::string& id, const std::string& kind, int64_t size_bytes,
                          bool* accepted) {
  *accepted = false;
  // A kind without an entry, or with a limit of zero or less, is not limited. The comparison is
  // strict, so with a limit of 10,485,760 bytes that exact size passes and 10,485,761 is refused.
  auto limit = policy.max_bytes.find(kind);
  if (limit != policy.max_bytes.end() && limit->second > 0 && limit->second < size_bytes) {
    return Errorf("参考素材超过应用大小限制（%d MiB）", limit->second / kMiB);
  }
  // Comes before the kind rules, so a policy with this message refuses audio and video even where
  // the switches would allow them.
  if (!policy.non_image_message.empty() && kind != "image") {
    return Error(policy.non_image_message);
  }
  Error fail;
  switch (ReferenceKindOutcome(policy, kind, &fail)) {
    case KindOutcome::kAccepted:
      *accepted = true;
      return {};
    case KindOutcome::kLeftOut:
      // Either ok, which together with *accepted false tells the caller to skip the asset, or the
      // audio message set above.
      return fail;
    case KindOutcome::kUnsupported:
      return Errorf("%s asset %q is not a supported reference", store, id);
    case KindOutcome::kNotImage:
      return Errorf("%s asset %q is not an image reference", store, id);
    case KindOutcome::kVideoRefused:
      return Errorf("%s asset %q is not supported as a video reference for this route", store, id);
  }
  return {};
}

// Tells whether a stored audio URL is worth using at all. File URLs and absolute paths count as
// readable here, but AudioReferenceValue then has the library read them; schemes such as blob: do
// not.
bool IsProviderReadableReferenceValue(std::string_view value) {
  const std::string lower = strings::ToLowerASCII(value);
  return strings::HasPrefix(lower, "data:") || strings::HasPrefix(lower, "http://") ||
         strings::HasPrefix(lower, "https://") || strings::HasPrefix(lower, "file://") ||
         strings::HasPrefix(lower, "/");
}

// A file of this machine named by path: "file:" URLs and absolute paths outside this
// server's own API. Plug-ins run here and could read whatever such a value names.
bool IsLocalFilePathReference(std::string_view value) {
  // Trimmed first, so that spaces around a path do not hide it from the prefix tests.
  value = strings::TrimSpace(value);
  if (value.size() >= 5 && strings::EqualFoldASCII(value.substr(0, 5), "file:")) return true;
  const bool drive_path = value.size() >= 3 && std::isalpha(static_cast<unsigned char>(value[0])) &&
                          value[1] == ':' && (value[2] == '\\' || value[2] == '/');
  // One leading backslash is enough, which also covers network shares such as \\host\share.
  if (drive_path || strings::HasPrefix(value, "\\")) return true;
  // What remains without a leading slash, such as https: or data: values, is not treated as a
  // local path.
  if (!strings::HasPrefix(value, "/")) return false;
  // Paths of this server's own API (asset routes, voice previews) are not files.
  const bool api_path = strings::HasPrefix(value, "/api/") && !strings::Contains(value, "..");
  return !api_path && !LocalAssetRouteFromURL(value).second;
}

// Builds a route that LocalAssetRouteFromURL recognises again at execution. The id is escaped
// because that parser decodes it, turning a%201 back into "a 1".
std::string MediaAssetServerURL(std::string_view id) {
  return "/api/v1/media-assets/" + EscapePathSegment(id) + "/content";
}

std::string ProjectAssetServerURL(std::string_view project_id, std::string_view id) {
  return "/api/v1/projects/" + EscapePathSegment(project_id) + "/assets/" + EscapePathSegment(id) +
         "/content";
}

}  // namespace

// Returns one shared instance, so callers can recognise this error by identity with Is instead of
// comparing the text.
const Error& ErrReferenceOutsideGenerationProject() {
  static const Error err = Sentinel("参考素材不属于当前生成项目", ErrorKind::kInvalidInput);
  return err;
}

const Error& ErrReferenceIsLocalFilePath() {
  static const Error err = Sentinel("参考素材不能是本地文件路径", ErrorKind::kInvalidInput);
  return err;
}

// Gives values in a fixed group order: plain references, then project assets, then media assets,
// whatever their order in urls. Callers that need the request's order therefore pass one reference
// at a time. A policy without reference support gives an empty result, not an error, and the first
// asset that fails ends the call.
Result<ReferenceResolver::Resolved> ReferenceResolver::ResolveValuesWithMetadata(
    const ReferenceResolutionPolicy& policy, const Pass& pass, const std::vector<std::string>& urls,
    const std::vector<std::string>& asset_ids) const {
  Resolved out;
  if (!policy.accepts_reference_urls) return out;
  auto [url_part, media_route_ids] = SplitReferenceURLs(urls);
  auto [plain, project_routes] = SplitProjectAssetReferenceURLs(url_part);
  for (std::string& value : plain) {
    out.values.push_back(std::move(value));
    // An empty record keeps metadata aligned with values, index by index.
    if (pass.collect_metadata) out.metadata.emplace_back();
  }
  // Ids taken from media routes and ids listed directly are joined before duplicates are removed,
  // so a route to img plus the id img loads the asset once.
  media_route_ids.insert(media_route_ids.end(), asset_ids.begin(), asset_ids.end());
  const std::vector<std::string> media_ids = UniqueCompactStrings(media_route_ids);
  for (const LocalAssetRoute& route : project_routes) {
    PLUVO_TRY(AddProjectAsset(policy, pass, route.project_id, route.asset_id, &out));
  }
  for (const std::string& id : media_ids) {
    PLUVO_TRY(AddMediaAsset(policy, pass, id, &out));
  }
  return out;
}

// Appends one value, or nothing when the policy leaves the asset out. Project assets are checked
// against the generation project in both modes, whether or not the pass is project-scoped.
Error ReferenceResolver::AddProjectAsset(const ReferenceResolutionPolicy& policy, const Pass& pass,
                                         const std::string& route_project,
                                         const std::string& asset_id, Resolved* out) const {
  if (projects_ == nullptr) {
    return Errorf("project asset %q cannot be read because the project asset store is unavailable",
                  asset_id);
  }
  const std::string& project = pass.generation_project;
  if (project.empty()) return Errorf("project asset %q requires a generation project", asset_id);
  // Compared before the store is asked, so an asset named under another project is never loaded.
  if (route_project != project) {
    return Errorf("project asset %q belongs to project %q, not generation project %q", asset_id,
                  route_project, project);
  }
  Result<FoundAsset<ReferenceProjectAsset>> found = projects_->Get(project, asset_id);
  if (!found.ok()) return Errorf("loading project asset %q: %w", asset_id, found.error());
  // The project of the loaded asset is checked again, so the rule does not depend on the store
  // filtering by project.
  if (!found->found || found->asset.project_id != project) {
    return Errorf("project asset %q was not found in project %q", asset_id, project);
  }
  const ReferenceProjectAsset& asset = found->asset;
  bool accepted = false;
  PLUVO_TRY(
      CheckReferenceAsset(policy, "project", asset_id, asset.kind, asset.size_bytes, &accepted));
  // Ok without a value. Callers that need exactly one value per reference must check the count
  // themselves.
  if (!accepted) return {};
  std::string value;
  if (pass.pass_by_url) {
    // A stored URL that is really a file path must not leave the server, so the asset's route
    // takes its place; ResolveLocal later turns that route into content.
    value =
        IsLocalFilePathReference(asset.url) ? ProjectAssetServerURL(project, asset.id) : asset.url;
  } else {
    Result<std::string> data = projects_->DataURIValue(asset);
    if (!data.ok()) return Errorf("reading project asset %q: %w", asset_id, data.error());
    value = std::move(data).value();
  }
  out->values.push_back(std::move(value));
  if (pass.collect_metadata) {
    out->metadata.push_back(
        ReferenceMetadata{.kind = asset.kind, .width = asset.width, .height = asset.height});
  }
  return {};
}

// Works like AddProjectAsset, but ownership counts only when the pass is project-scoped, and an
// asset without a project may be used by any generation.
Error ReferenceResolver::AddMediaAsset(const ReferenceResolutionPolicy& policy, const Pass& pass,
                                       const std::string& asset_id, Resolved* out) const {
  if (media_ == nullptr) {
    return Error("media assets cannot be read because the media asset store is unavailable");
  }
  Result<FoundAsset<ReferenceMediaAsset>> found = FoundAsset<ReferenceMediaAsset>{};
  // Null when the library offers no lookup by project. The plain lookup is used then, and the
  // ownership check below still refuses assets of other projects.
  auto* scoped = dynamic_cast<ProjectScopedMediaReferenceSource*>(media_.get());
  if (pass.project_scoped && scoped != nullptr) {
    found = scoped->GetForProject(pass.generation_project, asset_id);
  } else {
    found = media_->Get(asset_id);
  }
  if (!found.ok()) return found.error();
  if (!found->found) return Errorf("media asset %q was not found", asset_id);
  const ReferenceMediaAsset& asset = found->asset;
  if (pass.project_scoped && !asset.project_id.empty() &&
      asset.project_id != pass.generation_project) {
    return Errorf("media asset %q does not belong to generation project", asset_id);
  }
  bool accepted = false;
  PLUVO_TRY(
      CheckReferenceAsset(policy, "media", asset_id, asset.kind, asset.size_bytes, &accepted));
  if (!accepted) return {};
  std::string value;
  if (pass.pass_by_url) {
    value = IsLocalFilePathReference(asset.url) ? MediaAssetServerURL(asset.id) : asset.url;
  } else {
    // Audio has its own route to a value, since it may exist only as a voice preview or a remote
    // URL. Images and video are read from the library directly.
    Result<std::string> data =
        asset.kind == "audio" ? AudioReferenceValue(asset) : media_->DataURIValue(asset);
    if (!data.ok()) return Errorf("reading media asset %q: %w", asset_id, data.error());
    value = std::move(data).value();
  }
  out->values.push_back(std::move(value));
  if (pass.collect_metadata) {
    out->metadata.push_back(ReferenceMetadata{.kind = asset.kind,
                                              .duration_seconds = asset.duration_seconds,
                                              .width = asset.width,
                                              .height = asset.height});
  }
  return {};
}

// Tries the sources from most to least direct: the stored file or object, a voice preview, then
// source_url and url. The result is usually a data URI, but a remote URL is returned as it is,
// even in a pass that embeds content.
Result<std::string> ReferenceResolver::AudioReferenceValue(const ReferenceMediaAsset& asset) const {
  if (!strings::TrimSpace(asset.file_path).empty() || asset.storage_kind == "s3" ||
      asset.storage_kind == "oss") {
    return media_->DataURIValue(asset);
  }
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> preview, VoicePreviewReferenceValue(asset));
  if (preview.has_value()) return std::move(*preview);
  for (const std::string* candidate : {&asset.source_url, &asset.url}) {
    const std::string value = strings::TrimSpaceCopy(*candidate);
    if (!IsProviderReadableReferenceValue(value)) continue;
    // A stored path is read by the library below its own root, never handed on as a path.
    if (IsLocalFilePathReference(value)) return media_->DataURIValue(asset);
    return value;
  }
  return Error("audio asset has no readable file or reference URL");
}

// An empty optional means "no preview, try something else": no lookup function is set, neither URL
// names a preview, or the preview is not found. An error from the lookup itself ends the whole
// resolution.
Result<std::optional<std::string>> ReferenceResolver::VoicePreviewReferenceValue(
    const ReferenceMediaAsset& asset) const {
  if (!voice_previews_) return std::optional<std::string>();
  for (const std::string* candidate : {&asset.url, &asset.source_url}) {
    std::optional<VoicePreviewRef> ref = VoicePreviewRouteAndVoiceFromURL(*candidate);
    if (!ref.has_value()) continue;
    PLUVO_ASSIGN_OR_RETURN(VoicePreviewContent content,
                           voice_previews_(ref->route_id, ref->voice_id));
    // Ends the search at the first URL that names a preview, so at most one lookup is made per
    // asset.
    if (!content.found) return std::optional<std::string>();
    // The preview's own type wins, then the asset's, then audio/mpeg. Blank values count as absent
    // after trimming.
    std::string mime = strings::TrimSpaceCopy(content.preview.mime_type);
    if (mime.empty()) mime = strings::TrimSpaceCopy(asset.mime_type);
    if (mime.empty()) mime = "audio/mpeg";
    std::string uri = "data:" + mime + ";base64,";
    AppendBase64(&uri, content.bytes);
    return std::optional<std::string>(std::move(uri));
  }
  return std::optional<std::string>();
}

// Gives exactly one value per item, in item order, so positions in the result match those the user
// sees. Repeated items are kept for the same reason.
Result<std::vector<std::string>> ReferenceResolver::ResolveOrderedItems(
    const ReferenceResolutionPolicy& policy, bool pass_by_url,
    const GenerationMessageRequest& request) const {
  if (!request.reference_items.empty() && !policy.accepts_reference_urls) {
    return Error("此模型不支持参考素材");
  }
  // Always project-scoped; the project_scoped argument of Resolve has no effect on item lists.
  const Pass pass{.pass_by_url = pass_by_url,
                  .project_scoped = true,
                  .generation_project =
                      scope::GenerationProjectIDForRequest(request.project_id, request.scope_id)};
  std::vector<std::string> values;
  int number = 0;
  for (const domain::generationrecords::GenerationReferenceItem& item : request.reference_items) {
    ++number;
    const std::string asset_id = strings::TrimSpaceCopy(item.asset_id);
    const std::string url = strings::TrimSpaceCopy(item.url);
    if (asset_id.empty() && url.empty()) return Errorf("第 %d 项参考素材为空", number);
    // The asset id wins when both are set, and the URL is then ignored.
    Result<Resolved> resolved = asset_id.empty()
                                    ? ResolveValuesWithMetadata(policy, pass, {url}, {})
                                    : ResolveValuesWithMetadata(policy, pass, {}, {asset_id});
    if (!resolved.ok()) return Errorf("第 %d 项参考素材: %w", number, resolved.error());
    // Zero values means the policy left the asset out silently. Dropping it here would move the
    // later items to other positions, so it becomes an error.
    if (resolved->values.size() != 1) return Errorf("第 %d 项参考素材不受此模型支持", number);
    values.push_back(std::move(resolved->values.front()));
  }
  return values;
}

// Chooses between three ways. Requests that count as ordered use their items, whatever the ordered
// argument says. Otherwise, unordered requests are resolved in one call and come out grouped,
// while ordered ones are resolved URL by URL and followed by the asset ids.
Result<std::vector<std::string>> ReferenceResolver::Resolve(
    const ReferenceResolutionPolicy& policy, bool pass_by_url, bool project_scoped, bool ordered,
    const GenerationMessageRequest& request) const {
  if (IsOrderedReferenceRequest(request)) {
    return ResolveOrderedItems(policy, pass_by_url, request);
  }
  const Pass pass{.pass_by_url = pass_by_url,
                  .project_scoped = project_scoped,
                  .generation_project =
                      scope::GenerationProjectIDForRequest(request.project_id, request.scope_id)};
  if (!ordered) {
    PLUVO_ASSIGN_OR_RETURN(Resolved resolved,
                           ResolveValuesWithMetadata(policy, pass, request.reference_urls,
                                                     request.reference_asset_ids));
    return std::move(resolved.values);
  }
  // All routes are checked before anything is loaded, so a foreign project is refused without
  // reading the earlier references.
  for (const std::string& url : request.reference_urls) {
    auto [route, found] = LocalAssetRouteFromURL(url);
    if (found && !route.project_id.empty() && route.project_id != pass.generation_project) {
      return ErrReferenceOutsideGenerationProject();
    }
  }
  std::vector<std::string> values;
  // One call per URL keeps the request's order; a single call would move project and media assets
  // behind the plain URLs.
  for (const std::string& url : UniqueCompactStrings(request.reference_urls)) {
    PLUVO_ASSIGN_OR_RETURN(Resolved one, ResolveValuesWithMetadata(policy, pass, {url}, {}));
    for (std::string& value : one.values) values.push_back(std::move(value));
  }
  PLUVO_ASSIGN_OR_RETURN(Resolved ids,
                         ResolveValuesWithMetadata(policy, pass, {}, request.reference_asset_ids));
  for (std::string& value : ids.values) values.push_back(std::move(value));
  // An asset named both by a route and by its id was resolved in separate calls and gives the same
  // value twice, so duplicates are removed once more.
  return UniqueCompactStrings(values);
}

// Works on its own copy of the request, so after an error the caller's request is unchanged. URLs
// that are not routes of this server stay as they are, unless they name a local file.
Result<generationengine::Request> ReferenceResolver::ResolveLocal(
    const Context& ctx, const ReferenceResolutionPolicy& policy,
    generationengine::Request request) const {
  std::vector<std::string> urls = std::move(request.reference_urls);
  // Sized up front so that entries that are not replaced keep an empty record and both lists have
  // the same length.
  std::vector<ReferenceMetadata> metadata(urls.size());
  const Pass pass{
      .pass_by_url = false,
      .project_scoped = true,
      .collect_metadata = true,
      .generation_project = scope::GenerationProjectIDForRequest(request.project_id, "")};
  for (size_t i = 0; i < urls.size(); ++i) {
    // Looked at before each URL. The asset read itself does not receive the context, so a
    // cancellation takes effect at the next reference.
    PLUVO_TRY(ctx.Err());
    auto [route, found] = LocalAssetRouteFromURL(urls[i]);
    if (!found) {
      if (IsLocalFilePathReference(urls[i])) return ErrReferenceIsLocalFilePath();
      continue;
    }
    // A route that names no project, such as /api/v1/media-assets/img/content, passes here; the
    // owner stored with the asset is checked once it is loaded.
    if (!route.project_id.empty() && route.project_id != request.project_id) {
      return ErrReferenceOutsideGenerationProject();
    }
    PLUVO_ASSIGN_OR_RETURN(Resolved one, ResolveValuesWithMetadata(policy, pass, {urls[i]}, {}));
    // Both lists are empty when the policy leaves the asset out or takes no references. The route
    // cannot stay in the request unresolved, so this is an error.
    if (one.values.size() != 1 || one.metadata.size() != 1) return Error("参考素材无法读取");
    urls[i] = std::move(one.values.front());
    metadata[i] = std::move(one.metadata.front());
  }
  request.reference_urls = std::move(urls);
  request.reference_metadata = std::move(metadata);
  return request;
}

}  // namespace pluvo::service::generation::inputs
