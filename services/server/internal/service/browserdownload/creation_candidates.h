// The attacher of imports aimed at a document section: the asset joins that section's
// list of creation candidates once the target has been checked again.
//
//   service->SetTargetHooks(validate, AttachToCreationCandidates(validate, candidates));
#pragma once

#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "services/server/internal/service/browserdownload/service.h"
#include "services/server/internal/service/media/media_asset.h"

namespace pluvo::service::browserdownload {

// What the attacher needs of the generation list assets of a section.
class CreationCandidateList {
 public:
  virtual ~CreationCandidateList() = default;
  [[nodiscard]] virtual Error AppendCreationCandidate(const Context& ctx,
                                                      std::string_view project_id,
                                                      std::string_view document_id,
                                                      std::string_view section_id,
                                                      const media::MediaAsset& asset) = 0;
};

// Validates the target again (the section may have gone since preparation), then appends.
[[nodiscard]] TargetAttacher AttachToCreationCandidates(
    TargetValidator validate, std::shared_ptr<CreationCandidateList> list);

}  // namespace pluvo::service::browserdownload
