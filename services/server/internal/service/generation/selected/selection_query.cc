/*
 * Trims the four query values once, then erases from its own copy of the records those that differ
 * in a given value, which keeps the survivors in order.
 */
#include "services/server/internal/service/generation/selected/selection_query.h"

#include <algorithm>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"

namespace pluvo::service::generation::selected {

std::vector<domain::generationrecords::SelectedGenerationAssetRecord>
FilterSelectedGenerationAssets(
    std::vector<domain::generationrecords::SelectedGenerationAssetRecord> records,
    const SelectedGenerationAssetQuery& query) {
  const std::string kind = strings::TrimSpaceCopy(query.kind);
  const std::string resource_id = strings::TrimSpaceCopy(query.resource_id);
  const std::string resource_type = strings::TrimSpaceCopy(query.resource_type);
  const std::string document_id = strings::TrimSpaceCopy(query.source_document_id);
  // Tested before any record is compared, so "costume" answers an empty list even if a stored
  // record carried that type.
  if (!resource_type.empty() &&
      domain::generationrecords::SelectedResourceType(resource_type).empty()) {
    return {};
  }
  if (kind.empty() && resource_id.empty() && resource_type.empty() && document_id.empty()) {
    return records;
  }
  // A blank wanted value never differs and so sets no condition.
  auto differs = [](const std::string& wanted, const std::string& field) {
    return !wanted.empty() && wanted != field;
  };
  std::erase_if(records, [&](const domain::generationrecords::SelectedGenerationAssetRecord& r) {
    // One difference is enough to drop a record: kind "image" with resource id "s1" drops an image
    // of "s2".
    return differs(kind, r.kind) || differs(resource_type, r.resource_type) ||
           differs(resource_id, r.resource_id) || differs(document_id, r.source_document_id);
  });
  return records;
}

}  // namespace pluvo::service::generation::selected
