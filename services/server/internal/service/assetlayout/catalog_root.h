// The catalog root operations the library layout is written through. They belong to the
// asset library's file primitives; these names keep the layout code reading as it did.
#pragma once

#include "services/server/internal/service/assetcatalog/fileops/catalog_file.h"
#include "services/server/internal/service/assetcatalog/fileops/catalog_lock.h"
#include "services/server/internal/service/assetcatalog/fileops/catalog_root.h"

namespace pluvo::service::assetlayout {

using assetcatalog::fileops::CatalogLock;
using assetcatalog::fileops::kCatalogLockFileName;
using assetcatalog::fileops::LockCatalogRoot;
using assetcatalog::fileops::OpenCatalogRoot;
using assetcatalog::fileops::WriteCatalogFile;

}  // namespace pluvo::service::assetlayout
