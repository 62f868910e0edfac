// The generation artifacts of a deployment of several server processes kept in its asset
// bucket as well, under "generation-artifacts/<id>/<name>": a result one process downloaded
// can be archived by any other, and by the one that takes its task over after a crash.
//
//   auto mirror = std::make_shared<results::BucketArtifactMirror>(storage);
//   Store::Open(dir, limit, mirror);
#pragma once

#include <memory>
#include <string_view>

#include "packages/generationengine/artifacts/store.h"
#include "services/server/internal/service/assetstorage/asset_storage.h"

namespace pluvo::service::generation::results {

inline constexpr std::string_view kArtifactObjectPrefix = "generation-artifacts/";

class BucketArtifactMirror final : public generationengine::artifacts::EntryMirror {
 public:
  explicit BucketArtifactMirror(std::shared_ptr<const assetstorage::AssetStorage> storage)
      : storage_(std::move(storage)) {}

  // An object the bucket already holds under the name counts as uploaded: buckets refuse
  // to replace one, and the entry's name stands for its content.
  Error Upload(const Context& ctx, std::string_view id, std::string_view name, int fd,
               int64_t size) override;
  Result<std::unique_ptr<generationengine::ByteStream>> Download(const Context& ctx,
                                                                 std::string_view id,
                                                                 std::string_view name) override;

 private:
  std::shared_ptr<const assetstorage::AssetStorage> storage_;
};

}  // namespace pluvo::service::generation::results
