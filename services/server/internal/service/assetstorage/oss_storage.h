// OSSStorage: asset objects in an OSS bucket, signed with OSS signature version 4.
// Uploads forbid overwriting (x-oss-forbid-overwrite: true), so an existing object is
// never replaced; OpenProcessed downloads the result of an image or media processing
// instruction applied by the service instead of the object itself.
//
//   auto store = std::make_unique<assetstorage::OSSStorage>(normalised_config);
//   PLUVO_ASSIGN_OR_RETURN(auto info, store->OpenProcessed(ctx, object, "image/info"));
#pragma once

#include <memory>
#include <string_view>

#include "services/server/internal/service/assetstorage/object_store.h"

namespace pluvo::service::assetstorage {

// Virtual-hosted, or path-style when the endpoint is an address that cannot carry the
// bucket in its name. A failed read, processed or not, is "asset storage read or process
// failed".
extern const ObjectStoreProtocol kOSSProtocol;

// Constructed from a config normalised with backend "oss".
class OSSStorage final : public ProtocolStore<kOSSProtocol> {
 public:
  using ProtocolStore::ProtocolStore;

  // The object processed by the service with the instruction (for example "image/info").
  [[nodiscard]] Result<std::unique_ptr<ReadCloser>> OpenProcessed(const Context& ctx,
                                                                  const domain::AssetObject& object,
                                                                  std::string_view process) const;
};

}  // namespace pluvo::service::assetstorage
