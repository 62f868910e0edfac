// What a killed process leaves of the library, cleared at start-up before any request:
// local objects an upload stored whose row was never published, and the metadata queue's
// cover scratch directories. Only what the exact naming proves is the library's own goes:
// regular files and real directories of those names, never a link (neither followed nor
// removed), never an object some row refers to, and only what was last changed before
// this process started, so that work still in flight in another process stays.
//
//   PLUVO_ASSIGN_OR_RETURN(int objects, SweepUnpublishedUploads(ctx, root, repo, started));
//   int scratch = SweepCoverScratch(paths.CoverScratchDir(), started);
#pragma once

#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/service/assetcatalog/media_processor.h"

namespace pluvo::service::assetcatalog {

// Below <root>/library/<xx>/<id>/ (id 32 lowercase hexadecimal digits beginning with xx)
// of an id that no row holds or points into: removes the upload's "source" file (with the
// extension an upload gives) and the queue's "cover-<24 hex>.jpg" files, then the id's
// directory once it is empty. Each removal is logged; the answer is the number of files
// removed. A library that is missing removes nothing.
[[nodiscard]] Result<int> SweepUnpublishedUploads(
    const Context& ctx, std::string_view root,
    const repository::assetcatalog::AssetCatalogRepository& repo, Time cutoff);

// Removes the "pluvo-cover-XXXXXX" directories (mkdtemp's six letters or digits) of the
// scratch directory with everything in them, and gives how many went; a missing scratch
// directory removes nothing. What cannot be removed is logged and kept.
int SweepCoverScratch(std::string_view scratch_dir, Time cutoff);

}  // namespace pluvo::service::assetcatalog
