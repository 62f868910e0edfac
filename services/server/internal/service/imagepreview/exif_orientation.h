// The EXIF orientation of a JPEG, read from the first directory of its APP1 block only,
// so that a hostile file cannot make the scan chase offsets through the whole file.
//
//   int o = internal::JpegOrientation(first_bytes);   // 1 (as stored) to 8
#pragma once

#include <cstddef>
#include <string_view>

namespace pluvo::service::imagepreview::internal {

// How much of a file the orientation scan reads at most.
inline constexpr size_t kOrientationScanBytes = 256 * 1024;

// 1 to 8 from the file's first bytes (at most kOrientationScanBytes are looked at); 1 for
// anything that is not a JPEG with a readable orientation of 1 to 8.
int JpegOrientation(std::string_view head);

// Orientations 5 to 8 turn the image by a quarter: width and height trade places.
inline bool SwapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace pluvo::service::imagepreview::internal
