/*
 * Answers each use of library assets with the read-only error; neither argument is read, so the
 * request cannot change the outcome.
 */
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"

#include "services/server/internal/domain/errors.h"

namespace pluvo::service::assetcatalog::assetuse {

pluvo::Result<std::vector<ResultItem>> Service::Use(const Context& /*ctx*/,
                                                    const Request& /*request*/) const {
  return domain::ErrAssetLibraryReadOnly;
}

}  // namespace pluvo::service::assetcatalog::assetuse
