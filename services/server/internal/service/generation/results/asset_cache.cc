#include "services/server/internal/service/generation/results/asset_cache.h"

#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/http_client.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/generation/results/message_turn.h"
#include "services/server/internal/service/generation/results/saved_assets.h"

namespace pluvo::service::generation::results {
namespace {

using generationengine::Asset;

constexpr std::string_view kArtifactScheme = "generation-artifact://";
constexpr size_t kMaxLoggedURLBytes = 512;

// A saved asset, or none when nothing needed saving.
struct StoredAsset {
  media::MediaAsset asset;
};

// The artifact store's stream as the library's reader.
class ArtifactBody final : public assetstorage::Reader {
 public:
  explicit ArtifactBody(generationengine::ByteStream& in) : in_(in) {}
  Result<size_t> Read(char* buffer, size_t size) override { return in_.Read(buffer, size); }

 private:
  generationengine::ByteStream& in_;
};

// SHA-256 over the parts with a zero byte between each two, fed part by part so that an
// inline payload of hundreds of megabytes is not copied to be hashed.
std::string AssetCacheKey(const media::MediaAssetSaveOptions& options, std::string_view response_id,
                          size_t index, const Asset& asset) {
  const std::string position = std::to_string(index);
  const std::string_view parts[] = {options.project_id, options.conversation_id,
                                    options.section_id, response_id,
                                    position,           asset.url,
                                    asset.base64};
  crypto::Sha256Stream digest;
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) digest.Update(std::string_view("", 1));
    digest.Update(parts[i]);
  }
  return "generation-" + digest.HexDigest();
}

// Signed links carry their credentials in the query, other links a user name and password
// before the host, and data URIs can be megabytes long: the log keeps the address without
// any of them, and signed-in accounts' URLs not at all.
std::string LoggedAssetURL(const Context& ctx, std::string_view url) {
  if (!domain::AccountID(ctx).empty()) return "private-web-asset";
  std::string kept;
  if (strings::HasPrefix(strings::ToLowerASCII(strings::TrimSpace(url).substr(0, 5)), "data:")) {
    kept = std::string(url.substr(0, url.find(',')));
  } else {
    kept = httpclient::RedactURL(url);
  }
  if (kept.size() > kMaxLoggedURLBytes) kept.resize(kMaxLoggedURLBytes);
  return kept;
}

// The title the caller asked for, with the stored file's extension when the title has none.
void RenameCachedAsset(const AssetStore& store, const media::MediaAssetSaveOptions& options,
                       std::string_view url, media::MediaAsset& saved) {
  std::string wanted = strings::TrimSpaceCopy(options.filename);
  if (wanted.empty() || saved.id.empty()) return;
  if (strings::TrimSpace(saved.source_url) != strings::TrimSpace(url)) return;
  size_t slash = wanted.rfind('/');
  size_t dot = wanted.rfind('.');
  bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (!has_extension) {
    size_t stored_dot = saved.filename.rfind('.');
    if (stored_dot != std::string::npos) wanted += saved.filename.substr(stored_dot);
  }
  if (wanted == saved.filename) return;
  Result<RenamedAsset> renamed = store.UpdateFilename(saved.id, wanted);
  if (renamed.ok() && renamed->changed) saved = std::move(renamed->asset);
}

Result<std::optional<StoredAsset>> StoreArtifact(const Cache& cache, const Context& ctx,
                                                 const Asset& asset,
                                                 const media::MediaAssetSaveOptions& options) {
  if (!cache.artifacts) return Error("生成结果暂存不可用");
  Result<std::unique_ptr<generationengine::ByteStream>> opened = cache.artifacts->Read(ctx, asset);
  if (!opened.ok()) return Errorf("读取生成结果暂存失败: %w", opened.error());
  std::unique_ptr<generationengine::ByteStream> in = std::move(opened).value();
  ArtifactBody body(*in);
  Result<media::MediaAsset> saved =
      cache.store->SaveReaderWithOptions(ctx, body, asset.kind, asset.mime_type, "", options);
  in->Close().Ignore();  // the content was verified while it was read
  if (!saved.ok()) return saved.error();
  return std::optional<StoredAsset>(StoredAsset{std::move(saved).value()});
}

Result<std::optional<StoredAsset>> StoreAsset(const Cache& cache, const Context& ctx,
                                              const Asset& asset,
                                              const media::MediaAssetSaveOptions& options) {
  const AssetStore& store = *cache.store;
  if (asset.url.size() > kArtifactScheme.size() - 1 &&
      strings::HasPrefix(asset.url, kArtifactScheme)) {
    return StoreArtifact(cache, ctx, asset, options);
  }
  if (!asset.base64.empty()) {
    Result<media::MediaAsset> saved =
        store.SaveBase64WithContext(ctx, asset.kind, asset.mime_type, asset.base64, "", options);
    if (!saved.ok()) return Errorf("saving base64 asset: %w", saved.error());
    return std::optional<StoredAsset>(StoredAsset{std::move(saved).value()});
  }
  if (asset.url.empty() || IsLocalMediaAssetURL(asset.url)) {
    return std::optional<StoredAsset>();
  }
  std::string scheme = strings::ToLowerASCII(strings::TrimSpace(asset.url).substr(0, 8));
  if (strings::HasPrefix(scheme, "data:")) {
    Result<media::MediaAsset> saved =
        store.SaveBase64WithContext(ctx, asset.kind, asset.mime_type, asset.url, "", options);
    if (!saved.ok()) return Errorf("saving data uri asset: %w", saved.error());
    return std::optional<StoredAsset>(StoredAsset{std::move(saved).value()});
  }
  if (strings::HasPrefix(scheme, "http://") || strings::HasPrefix(scheme, "https://")) {
    // The library names a download after its type ("image.png"); the title comes after,
    // so that it keeps that extension when it has none of its own.
    media::MediaAssetSaveOptions download = options;
    download.filename.clear();
    Result<media::MediaAsset> saved =
        store.SaveRemoteAssetWithOptions(ctx, asset.kind, asset.url, download);
    if (!saved.ok()) return Errorf("caching remote asset: %w", saved.error());
    RenameCachedAsset(store, options, asset.url, *saved);
    return std::optional<StoredAsset>(StoredAsset{std::move(saved).value()});
  }
  // The text is kept in the task and logged: the address goes without its credentials.
  return Errorf("unsupported generated asset url %q", httpclient::RedactURL(asset.url));
}

}  // namespace

generationengine::Response Cache::StoreResponse(const Context& ctx,
                                                generationengine::Response response,
                                                const media::MediaAssetSaveOptions& options) const {
  if (!store) return response;
  std::vector<std::string> warnings;
  for (size_t i = 0; i < response.assets.size(); ++i) {
    Asset& asset = response.assets[i];
    media::MediaAssetSaveOptions asset_options = options;
    asset_options.operation_id = AssetCacheKey(options, response.id, i, asset);
    Result<std::optional<StoredAsset>> stored = StoreAsset(*this, ctx, asset, asset_options);
    if (!stored.ok()) {
      warnings.push_back(stored.error().Message());
      Log().Warn("generation asset cache failed", {{"response_id", response.id},
                                                   {"model", response.model},
                                                   {"asset_kind", asset.kind},
                                                   {"asset_url", LoggedAssetURL(ctx, asset.url)},
                                                   {"error", stored.error()}});
      continue;
    }
    if (!stored->has_value() || (*stored)->asset.id.empty()) continue;
    const media::MediaAsset& saved = (*stored)->asset;
    asset.url = saved.url;
    asset.base64.clear();
    asset.mime_type = saved.mime_type;
    asset.metadata[std::string(kMetaAssetID)] = nlohmann::ordered_json(saved.id);
    if (!saved.download_path.empty()) {
      asset.metadata[std::string(kMetaDownloadPath)] = nlohmann::ordered_json(saved.download_path);
    }
    if (!saved.poster_url.empty()) {
      asset.metadata[std::string(kMetaPosterURL)] = nlohmann::ordered_json(saved.poster_url);
    }
  }
  if (!warnings.empty()) {
    response.metadata[std::string(kMetaAssetCacheWarnings)] = nlohmann::ordered_json(warnings);
  }
  return response;
}

}  // namespace pluvo::service::generation::results
