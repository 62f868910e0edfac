// The attachments of a pi run: trusted local files whose size still matches the upload.
// Images the model reads directly pass as they are; BMP and TIFF become leased JPEG
// previews below the run's temporary directory; other image formats are refused.
//
//   auto resolver = PiVisualAttachmentResolver(run_tmp_dir);
//   PLUVO_ASSIGN_OR_RETURN(agentpi::ResolvedAttachment file,
//                          resolver->ResolveAttachment(ctx, attachment));
//   if (file.release) file.release(ctx);   // after pi has read it
#pragma once

#include <memory>
#include <string>

#include "packages/agent/attachment.h"
#include "packages/agentpi/config.h"
#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::service::agentapp::engine::pi {

inline constexpr int kVisualMaxDimension = 2048;
inline constexpr int kVisualJPEGQuality = 95;

[[nodiscard]] Result<agentpi::ResolvedAttachment> ResolvePiEngineAttachment(
    const Context& ctx, const pluvo::agent::Attachment& attachment);

[[nodiscard]] std::shared_ptr<agentpi::AttachmentResolver> PiVisualAttachmentResolver(
    const std::string& temporary_dir);

}  // namespace pluvo::service::agentapp::engine::pi
