/*
 * Draws text as a black-on-white QR symbol and wraps it in a minimal PNG assembled by hand on top
 * of zlib. QRCodePNG loads libqrencode first, because the encode and free calls depend on it. It
 * then scales the module grid into a gray raster, deflates that and writes the chunks through
 * PutChunk. A failure in any of these steps returns an error instead of a partial image.
 */
#include "services/server/internal/service/feishu/qr_code.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "packages/base/error.h"
#include "packages/base/format.h"
#include "services/server/internal/service/feishu/qrencode_library.h"

namespace pluvo::service::feishu {
using namespace qrencodelib;
namespace {

constexpr int kQuietModules = 4;

void PutBigEndian32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A PNG chunk's length counts the data alone while its CRC covers type and data, so the two are
// joined before the CRC is taken.
void PutChunk(std::string& out, std::string_view type, std::string_view data) {
  PutBigEndian32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  PutBigEndian32(out, static_cast<uint32_t>(crc));
}

}  // namespace

Result<std::string> QRCodePNG(std::string_view text, int size) {
  PLUVO_TRY(LoadQRencodeLibrary());
  const std::string input(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!code) return Errorf("qr code: %s", std::strerror(errno));
  const int width = code->width;
  const int modules = width + 2 * kQuietModules;
  // Rejecting modules > size keeps scale at 1 or more, so the divisions by scale below never
  // divide by zero.
  if (size <= 0 || modules > size) return Error("qr code: the text does not fit");
  const int scale = size / modules;
  // A 33-module symbol at size 256 gives modules 41, scale 6 and 10 spare pixels, so drawing
  // starts at 5 + 24 = 29.
  const int origin = (size - scale * modules) / 2 + kQuietModules * scale;

  // Filter type 0 in front of every row, one gray byte per pixel.
  std::string raw(static_cast<size_t>(size) * (size + 1), static_cast<char>(0xff));
  for (int y = 0; y < size; ++y) {
    char* row = raw.data() + static_cast<size_t>(y) * (size + 1);
    row[0] = 0;
    const int my = y - origin;
    if (my < 0 || my >= width * scale) continue;
    for (int x = 0; x < size; ++x) {
      const int mx = x - origin;
      if (mx < 0 || mx >= width * scale) continue;
      // libqrencode keeps a module's color in the low bit, 1 for black; the other bits describe
      // its role.
      if (code->data[(my / scale) * width + mx / scale] & 1) row[1 + x] = 0;
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    return Error("qr code: compression failed");
  }
  // compress2 has replaced the bound in packed_size with the real length, so the unused tail is
  // cut off here.
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  PutBigEndian32(header, static_cast<uint32_t>(size));
  PutBigEndian32(header, static_cast<uint32_t>(size));
  header.append({8, 0, 0, 0, 0});  // 8-bit grayscale, deflate, no interlace
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  return png;
}

}  // namespace pluvo::service::feishu
