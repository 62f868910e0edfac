/*
 * Supplies the settings that adapt the shared ObjectStore to OSS, and adds downloads of processed
 * objects, whose instruction travels as a query parameter of the address.
 */
#include "services/server/internal/service/assetstorage/oss_storage.h"

#include <string>

#include "services/server/internal/service/assetstorage/oss_signer.h"

namespace pluvo::service::assetstorage {

const ObjectStoreProtocol kOSSProtocol{
    .backend = config::assetstorage::kBackendOSS,
    .signer = &oss::kSigner,
    .addressing = Addressing::kVirtualHosted,
    .connect_timeout = std::chrono::seconds(10),
    .no_overwrite = {"x-oss-forbid-overwrite", "true"},
    .read_operation = "read or process",
};

Result<std::unique_ptr<ReadCloser>> OSSStorage::OpenProcessed(const Context& ctx,
                                                              const domain::AssetObject& object,
                                                              std::string_view process) const {
  signing::Params query;
  // An empty instruction adds no parameter, so the call then downloads the object itself, as Open
  // does.
  if (!process.empty()) query.emplace_back("x-oss-process", std::string(process));
  return OpenWithQuery(ctx, object, query);
}

}  // namespace pluvo::service::assetstorage
