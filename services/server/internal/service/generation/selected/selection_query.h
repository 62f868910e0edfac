// The filter of a selected-asset listing: each given value (after trimming) must equal the
// record's field exactly. A resource type that is given but cannot be selected matches no
// record at all, so a mistyped filter never answers the whole list.
//
//   SelectedGenerationAssetQuery query{.resource_type = "character", .resource_id = "s1"};
//   std::vector<Record> kept = FilterSelectedGenerationAssets(std::move(all), query);
#pragma once

#include <string>
#include <vector>

#include "services/server/internal/domain/generationrecords/asset_bodies.h"

namespace pluvo::service::generation::selected {

struct SelectedGenerationAssetQuery {
  std::string kind;
  std::string resource_id;
  std::string resource_type;
  std::string source_document_id;
};

// The records that pass, in their given order.
[[nodiscard]] std::vector<domain::generationrecords::SelectedGenerationAssetRecord>
FilterSelectedGenerationAssets(
    std::vector<domain::generationrecords::SelectedGenerationAssetRecord> records,
    const SelectedGenerationAssetQuery& query);

}  // namespace pluvo::service::generation::selected
