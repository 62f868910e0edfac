/*
 * Decodes an image from memory or from a file and passes the pixels to PaletteFromImage or
 * SwatchesFromImage, which do the colour arithmetic. The functions keep no state between calls. A
 * failure to open or decode ends the call before a pixel is sampled.
 */
#include "services/server/internal/service/imagepreview/palette.h"

#include <cctype>

#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/imagepreview/errors.h"
#include "services/server/internal/service/imagepreview/image_decoder.h"
#include "services/server/internal/service/imagepreview/palette_math.h"

namespace pluvo::service::imagepreview {

pluvo::Result<Palette> AnalyzePaletteBytes(std::string_view bytes) {
  if (bytes.empty()) return Errorf("%w: image is empty", ErrInvalidImage);
  PLUVO_ASSIGN_OR_RETURN(internal::Pixels px,
                         internal::DecodePreviewImage(internal::ImageSource::FromBytes(bytes)));
  return internal::PaletteFromImage(px);
}

pluvo::Result<Palette> AnalyzePaletteFile(const std::string& path) {
  pluvo::Result<internal::ImageSource> source = internal::ImageSource::OpenFile(path);
  if (!source.ok()) return Errorf("opening palette image: %w", source.error());
  PLUVO_ASSIGN_OR_RETURN(internal::Pixels px, internal::DecodePreviewImage(*source));
  return internal::PaletteFromImage(px);
}

// An open failure is returned without a prefix here, unlike in AnalyzePaletteFile.
pluvo::Result<Swatches> AnalyzeSwatchesFile(const std::string& path) {
  PLUVO_ASSIGN_OR_RETURN(internal::ImageSource source, internal::ImageSource::OpenFile(path));
  PLUVO_ASSIGN_OR_RETURN(internal::Pixels px, internal::DecodePreviewImage(source));
  Swatches swatches;
  swatches.colors = internal::SwatchesFromImage(px);
  swatches.width = px.width;
  swatches.height = px.height;
  return swatches;
}

bool ValidPaletteColor(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  // The cast is needed because isxdigit is undefined for negative values, which bytes above 0x7F
  // become where char is signed.
  for (char c : color.substr(1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace pluvo::service::imagepreview
