/*
 * Turns an attachment into a local path that pi can read, or into an error saying why not. The
 * resolver built by PiVisualAttachmentResolver first runs ResolvePiEngineAttachment for the file
 * checks, then looks at the media type of images. Directly readable formats keep their own path,
 * while BMP and TIFF get the path of a leased preview. Such a result carries a release callback,
 * to be called once the file has been read.
 */
#include "services/server/internal/service/agentapp/engine/pi/attachments.h"

#include <sys/stat.h>

#include <cerrno>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/imagepreview/service.h"

namespace pluvo::service::agentapp::engine::pi {

using namespace pluvo::strings;  // NOLINT: trimming and prefix helpers throughout

Result<agentpi::ResolvedAttachment> ResolvePiEngineAttachment(
    const Context& ctx, const pluvo::agent::Attachment& attachment) {
  // A cancelled run stops here, before the disk is touched.
  if (ctx.Done()) return ctx.Err();
  std::string path = filepath::Clean(TrimSpace(attachment.storage_key));
  if (!filepath::IsAbs(path)) {
    return Errorf("resolving attachment %s: trusted local path must be absolute", attachment.id);
  }
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link is seen as a link and refused below.
  // With stat it would pass on the strength of its target.
  if (::lstat(path.c_str(), &st) != 0) {
    return Errorf("reading attachment %s metadata: %w", attachment.id,
                  SysError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Errorf("resolving attachment %s: local path is not a regular file", attachment.id);
  }
  // An upload recorded at 10 bytes that now has 11 is refused.
  if (static_cast<int64_t>(st.st_size) != attachment.size_bytes) {
    return Errorf("resolving attachment %s: size has changed from %d to %d bytes", attachment.id,
                  attachment.size_bytes, static_cast<int64_t>(st.st_size));
  }
  agentpi::ResolvedAttachment resolved;
  // Only images get the local image kind; video, audio and documents all go as plain files.
  resolved.kind = attachment.kind.String() == "image" ? std::string(agentpi::kAttachmentLocalImage)
                                                      : std::string(agentpi::kAttachmentFile);
  resolved.path = path;
  return resolved;
}

std::shared_ptr<agentpi::AttachmentResolver> PiVisualAttachmentResolver(
    const std::string& temporary_dir) {
  // Stays null without a temporary directory; the resolver then still serves everything that needs
  // no conversion. The lambda's copy keeps the service alive as long as the resolver.
  std::shared_ptr<imagepreview::Service> previews;
  if (!temporary_dir.empty()) {
    previews = imagepreview::NewService(filepath::Join(temporary_dir, "agent-visual-inputs"),
                                        kVisualMaxDimension, kVisualJPEGQuality);
  }
  return std::make_shared<agentpi::AttachmentResolverFunc>(
      [previews](
          const Context& ctx,
          const pluvo::agent::Attachment& attachment) -> Result<agentpi::ResolvedAttachment> {
        PLUVO_ASSIGN_OR_RETURN(agentpi::ResolvedAttachment resolved,
                               ResolvePiEngineAttachment(ctx, attachment));
        if (attachment.kind.String() != "image") return resolved;
        std::string mime = attachment.mime_type;
        // Parameters go before trimming and lower-casing, so "IMAGE/JPG; q=1" becomes "image/jpg"
        // and then "image/jpeg".
        if (size_t semi = mime.find(';'); semi != std::string::npos) mime.resize(semi);
        mime = ToLowerASCII(TrimSpace(mime));
        if (mime == "image/jpg") mime = "image/jpeg";
        if (mime == "image/jpeg" || mime == "image/png" || mime == "image/gif" ||
            mime == "image/webp") {
          return resolved;
        }
        if (mime == "image/bmp" || mime == "image/x-ms-bmp" || mime == "image/tiff") {
          if (!previews) return Error("visual conversion requires a session temporary directory");
          Result<imagepreview::Leased> leased = previews->GenerateLeased(ctx, resolved.path);
          if (!leased.ok()) {
            return Errorf("cannot prepare image for visual input: %w", leased.error());
          }
          // Only the path changes; the kind was set from the attachment and stays a local image.
          resolved.path = leased->result.file_path;
          imagepreview::Release release = leased->release;
          // The callback holds its own copy of the release, since the lease result goes out of
          // scope here. Unconverted files leave it unset, so callers must test it before calling.
          resolved.release = [release](const Context&) {
            if (release) release();
            return Error();
          };
          return resolved;
        }
        return Errorf("image format %s is not supported by the image loader", attachment.mime_type);
      });
}

}  // namespace pluvo::service::agentapp::engine::pi
