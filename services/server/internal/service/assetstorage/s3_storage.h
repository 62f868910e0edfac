// S3Storage: asset objects in an S3-compatible object store, addressed path-style below a
// custom endpoint and signed with Signature Version 4. Uploads are conditional
// (If-None-Match: *), so an existing object is never replaced; reads stream the body.
//
//   PLUVO_ASSIGN_OR_RETURN(config, config::assetstorage::Normalize(config, web_mode));
//   auto store = std::make_unique<assetstorage::S3Storage>(config);
//   PLUVO_TRY(store->Put(ctx, store->Reference("library/a.png"), body, size, "image/png"));
#pragma once

#include "services/server/internal/service/assetstorage/object_store.h"

namespace pluvo::service::assetstorage {

extern const ObjectStoreProtocol kS3Protocol;

// Constructed from a config normalised with backend "s3".
using S3Storage = ProtocolStore<kS3Protocol>;

}  // namespace pluvo::service::assetstorage
