// MediaProcessor: what turns a stored library asset into its media facts (size,
// duration, palette colour) and a JPEG cover stored beside it, for the library's metadata
// queue. LocalProcessor works on a local file with a preparation hook (the media facade's
// cover preparation); OSSProcessor asks the OSS service for information and covers
// without downloading the asset.
//
//   LocalProcessor local(store, prepare);
//   PLUVO_ASSIGN_OR_RETURN(Processed done, local.Process(ctx, {object, "image"}, cover));
//   done.info.width;   // the cover now lives at `cover` in the same store
//
// Processors hold no mutable state: any number of threads may call one at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_query.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/service/assetstorage/asset_storage.h"

namespace pluvo::service::assetcatalog {

inline const Error ErrLocalProcessorUnavailable =
    Sentinel("local media processor is unavailable", ErrorKind::kUnavailable);
inline const Error ErrOSSProcessingRequiresOSS =
    Sentinel("OSS media processing requires OSS storage", ErrorKind::kInvalidInput);
inline const Error ErrProcessingResultTooLarge =
    Sentinel("media processing result exceeds limit", ErrorKind::kInvalidInput);

// The stored asset a processor works on and its library kind ("image", "video", ...).
struct ProcessSource {
  domain::AssetObject file;
  std::string kind;
};

// What a processor found: the facts it knows (the rest zero or empty; the metadata status
// always empty) and the cover object, now written.
struct Processed {
  domain::CatalogMediaInfo info;
  domain::AssetObject cover;
};

class MediaProcessor {
 public:
  virtual ~MediaProcessor() = default;
  // The cover object is new and the caller's choice: it is written with the store's
  // exclusive Put, last, so a failed call leaves no cover behind.
  [[nodiscard]] virtual Result<Processed> Process(const Context& ctx, const ProcessSource& source,
                                                  const domain::AssetObject& cover) const = 0;
};

// The name prefix of the local processor's cover directories.
inline constexpr std::string_view kCoverScratchPrefix = "pluvo-cover-";

// (context, local source path, kind, cover output path) -> the facts; on success a JPEG
// exists at the output path.
using CoverPreparation = std::function<Result<domain::CatalogMediaInfo>(
    const Context& ctx, const std::string& source_path, const std::string& kind,
    const std::string& cover_path)>;

class LocalProcessor final : public MediaProcessor {
 public:
  // Cover directories are made in scratch_dir (created 0700 when missing), or in the
  // system temporary directory when it is empty.
  LocalProcessor(std::shared_ptr<const assetstorage::AssetStorage> store, CoverPreparation prepare,
                 std::string scratch_dir = "")
      : store_(std::move(store)),
        prepare_(std::move(prepare)),
        scratch_dir_(std::move(scratch_dir)) {}

  // A local copy of the source (cloud sources at most 200 MiB), the hook with a cover path
  // in a fresh "pluvo-cover-" directory, then the cover stored; every temporary file goes
  // on return.
  Result<Processed> Process(const Context& ctx, const ProcessSource& source,
                            const domain::AssetObject& cover) const override;

 private:
  std::shared_ptr<const assetstorage::AssetStorage> store_;
  CoverPreparation prepare_;
  std::string scratch_dir_;
};

// An OSSProcessor over the store; any store but OSS is ErrOSSProcessingRequiresOSS.
[[nodiscard]] Result<std::shared_ptr<const MediaProcessor>> NewOSSProcessor(
    std::shared_ptr<const assetstorage::AssetStorage> store);

// The placeholder cover of kinds without a picture: a 320x240 JPEG (quality 85).
[[nodiscard]] Result<std::string> GenericCover();

}  // namespace pluvo::service::assetcatalog
