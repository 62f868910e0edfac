// The catalog root operations the library layout is written through. They belong to the
// catalog file primitives; these names keep the layout code reading as it did.
#pragma once

#include "services/server/internal/service/catalogfiles/catalog_file.h"
#include "services/server/internal/service/catalogfiles/catalog_lock.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::assetlayout {

using catalogfiles::CatalogLock;
using catalogfiles::kCatalogLockFileName;
using catalogfiles::LockCatalogRoot;
using catalogfiles::OpenCatalogRoot;
using catalogfiles::WriteCatalogFile;

}  // namespace pluvo::service::assetlayout
