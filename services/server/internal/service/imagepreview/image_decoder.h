// Decoding of the image formats previews accept (JPEG, PNG, GIF, WebP, BMP, TIFF) with
// libvips. The loader is chosen from the file's own signature and named explicitly:
// libvips never guesses, and its other loaders (SVG, PDF, HEIF, ImageMagick for anything
// but a checked BMP) are blocked for the whole process. Sizes are checked from the header
// before any pixel is decoded.
//
//   PLUVO_ASSIGN_OR_RETURN(ImageSource src, ImageSource::OpenFile(path));
//   PLUVO_ASSIGN_OR_RETURN(ImageHeader header, DecodePreviewConfig(src));
//   PLUVO_ASSIGN_OR_RETURN(Pixels px, DecodePreviewImage(src));   // oriented, 8-bit sRGB
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo::service::imagepreview::internal {

// At most this many pixels are decoded from one image.
inline constexpr int64_t kMaxImagePixels = 64000000;

// 8-bit sRGB pixels, row after row, 3 bands (opaque) or 4 (non-premultiplied alpha last).
struct Pixels {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<uint8_t> data;

  const uint8_t* At(int x, int y) const {
    return data.data() + (static_cast<size_t>(y) * width + x) * bands;
  }
};

// The bytes of one image: an open regular file or a buffer the caller keeps alive.
class ImageSource {
 public:
  // Opens path without following it into a FIFO or device; the caller has checked the
  // path. Not existing is the system's not-exist error.
  [[nodiscard]] static pluvo::Result<ImageSource> OpenFile(const std::string& path);
  [[nodiscard]] static ImageSource FromBytes(std::string_view bytes);

  bool is_file() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  std::string_view bytes() const { return bytes_; }
  // The first bytes (up to limit), for signatures and the EXIF scan.
  [[nodiscard]] pluvo::Result<std::string> Head(size_t limit) const;
  // The whole content, for loaders that only read memory.
  [[nodiscard]] pluvo::Result<std::string> ReadAll(size_t limit) const;

 private:
  UniqueFd fd_;
  std::string_view bytes_;
};

struct ImageHeader {
  std::string format;  // "jpeg", "png", "gif", "webp", "bmp" or "tiff"
  int width = 0;       // as stored, before orientation
  int height = 0;
  int orientation = 1;

  int OrientedWidth() const;
  int OrientedHeight() const;
};

// Reads the orientation and the header only; refuses unknown formats ("%w: unsupported or
// corrupt image: %v") and images over kMaxImagePixels ("%w: %s dimensions %dx%d exceed the
// safe limit"), both ErrInvalidImage.
[[nodiscard]] pluvo::Result<ImageHeader> DecodePreviewConfig(const ImageSource& source);

// The whole image, oriented upright, after the same header checks.
[[nodiscard]] pluvo::Result<Pixels> DecodePreviewImage(const ImageSource& source);

// The image scaled to exactly width x height (upright) with the Catmull-Rom kernel and
// composited over opaque white: 3 bands.
[[nodiscard]] pluvo::Result<Pixels> RenderOnWhite(const ImageSource& source,
                                                  const ImageHeader& header, int width, int height);

// Baseline JPEG of 3-band pixels at this quality (1 to 100).
[[nodiscard]] pluvo::Result<std::string> EncodeJpeg(const Pixels& pixels, int quality);

// Pixels rearranged for an EXIF orientation (1 and values outside 2..8 keep them).
[[nodiscard]] Pixels OrientPixels(Pixels pixels, int orientation);

}  // namespace pluvo::service::imagepreview::internal
