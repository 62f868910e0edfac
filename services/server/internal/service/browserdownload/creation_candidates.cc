/*
 * Builds a callback that validates an import target and then appends the asset to the creation
 * candidates of the target's document and section.
 */
#include "services/server/internal/service/browserdownload/creation_candidates.h"

#include <utility>

namespace pluvo::service::browserdownload {

TargetAttacher AttachToCreationCandidates(TargetValidator validate,
                                          std::shared_ptr<CreationCandidateList> list) {
  return [validate = std::move(validate), list = std::move(list)](
             const Context& ctx, std::string_view project_id, const BrowserImportTarget& target,
             const media::MediaAsset& asset) -> Error {
    // Runs first, so a refused target returns its error and nothing is appended.
    PLUVO_TRY(validate(ctx, project_id, target));
    return list->AppendCreationCandidate(ctx, project_id, target.document_id, target.section_id,
                                         asset);
  };
}

}  // namespace pluvo::service::browserdownload
