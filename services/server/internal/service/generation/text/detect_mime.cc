/*
 * Names an image type from its leading bytes, trying fixed signatures before the brands of an ISO
 * media file. Unrecognized or empty input gives "application/octet-stream", so ImageReferences has
 * a type to write for any bytes.
 */
#include "services/server/internal/service/generation/text/detect_mime.h"

#include <algorithm>
#include <array>
#include <utility>

namespace pluvo::service::generation::text {

namespace {

bool StartsWith(std::string_view bytes, std::string_view prefix) {
  // substr shortens to what is there, so input shorter than the prefix simply compares unequal.
  return bytes.substr(0, prefix.size()) == prefix;
}

// The ISO base media brand at offset 8, or a compatible brand later in the ftyp box.
std::string FtypType(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return "";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kBrands = {{
      {"avif", "image/avif"},
      {"avis", "image/avif"},
      {"heic", "image/heic"},
      {"heix", "image/heic"},
      {"heim", "image/heic"},
      {"heis", "image/heic"},
      {"mif1", "image/heif"},
      {"msf1", "image/heif"},
  }};
  // The box size is big-endian; the casts keep bytes above 0x7F from turning negative.
  const size_t box =
      (static_cast<unsigned char>(bytes[0]) << 24) | (static_cast<unsigned char>(bytes[1]) << 16) |
      (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
  // Stays within the input, yet covers the major brand even when the stated size is below 12.
  const size_t end = std::min(bytes.size(), std::max<size_t>(box, 12));
  // The major brand decides; compatible brands (from offset 16) only when it is unknown.
  for (size_t offset = 8; offset + 4 <= end; offset += (offset == 8 ? 8 : 4)) {
    std::string_view brand = bytes.substr(offset, 4);
    for (const auto& [name, type] : kBrands) {
      if (brand == name) return std::string(type);
    }
  }
  return "";
}

}  // namespace

std::string DetectMIME(std::string_view bytes) {
  if (StartsWith(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (StartsWith(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (StartsWith(bytes, "GIF87a") || StartsWith(bytes, "GIF89a")) return "image/gif";
  if (bytes.size() >= 12 && StartsWith(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (StartsWith(bytes, "BM")) return "image/bmp";
  if (std::string type = FtypType(bytes); !type.empty()) return type;
  return "application/octet-stream";
}

}  // namespace pluvo::service::generation::text
