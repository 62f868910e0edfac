#include "services/server/internal/service/media/clip_assets.h"

#include <vector>

#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::service::media {
namespace {

// The id segment decoded once more, trimmed; nothing when that fails or leaves nothing.
std::optional<std::string> CleanMediaAssetIDSegment(std::string_view segment) {
  std::optional<std::string> decoded = PercentDecode(segment);
  if (!decoded) return std::nullopt;
  std::string id = strings::TrimSpaceCopy(*decoded);
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<std::string> ClipMediaAssetID(std::string_view url) {
  Result<URL> parsed = ParseURL(strings::TrimSpace(url));
  if (!parsed.ok()) return std::nullopt;
  const std::vector<std::string> parts = strings::Split(parsed->path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "media-assets" && i + 2 < parts.size() && parts[i + 2] == "content") {
      return CleanMediaAssetIDSegment(parts[i + 1]);
    }
    // The library's own content address, which its uploads hand to clients.
    if ((parts[i] == "media" || parts[i] == "asset-catalog") && i + 3 < parts.size() &&
        parts[i + 1] == "assets" && parts[i + 3] == "content") {
      return CleanMediaAssetIDSegment(parts[i + 2]);
    }
  }
  return std::nullopt;
}

Result<bool> ProjectMayUseClipAsset(const Context& ctx, const assetcatalog::Library* library,
                                    std::string_view project_id, std::string_view asset_id,
                                    std::string_view owner_project_id) {
  const std::string_view owner = strings::TrimSpace(owner_project_id);
  if (!owner.empty()) return owner == project_id;
  // A signed-in account found the asset in its own library, all of which it may use.
  if (!domain::AccountID(ctx).empty() || library == nullptr) return true;
  PLUVO_ASSIGN_OR_RETURN(bool managed, library->IsManaged(ctx, asset_id));
  // Rows kept from the older media store name their project themselves.
  if (!managed) return true;
  // The library's own assets belong to no project: a link to this one admits them.
  Result<domain::CatalogRecord> linked = library->Read(ctx, project_id, asset_id);
  if (linked.ok()) return true;
  if (Is(linked.error(), domain::ErrCatalogRecordNotFound) ||
      Is(linked.error(), domain::ErrLegacyProjectReadOnly)) {
    return false;
  }
  return linked.error();
}

}  // namespace pluvo::service::media
