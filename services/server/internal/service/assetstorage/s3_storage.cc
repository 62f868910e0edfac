/*
 * Defines the protocol value that S3Storage is built from: the SigV4 signer, path-style addresses
 * and the header that makes uploads conditional.
 */
#include "services/server/internal/service/assetstorage/s3_storage.h"

#include "services/server/internal/service/assetstorage/sigv4.h"

namespace pluvo::service::assetstorage {

const ObjectStoreProtocol kS3Protocol{
    .backend = config::assetstorage::kBackendS3,
    .signer = &sigv4::kS3Signer,
    .addressing = Addressing::kPathStyle,
    .no_overwrite = {"If-None-Match", "*"},
    .read_operation = "read",
};

}  // namespace pluvo::service::assetstorage
