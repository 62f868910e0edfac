#include "services/server/internal/service/promptpacks/archive/codec/codec.h"

#include <array>
#include <cstdint>

#include "packages/base/format.h"

namespace pluvo::service::promptpacks::codec {
namespace {

constexpr std::string_view kMagic = "QVPK";
constexpr uint8_t kVersionPlain = 1;
constexpr uint8_t kVersionWithResources = 3;

// A fixed permutation of the standard base64 symbols; containers written with another
// order cannot be read back.
constexpr std::string_view kAlphabet =
    "ZYXWVUTSRQPONMLKJIHGFEDCBA9876543210zyxwvutsrqponmlkjihgfedcba+/";
static_assert(kAlphabet.size() == 64);

constexpr std::array<int8_t, 256> MakeInverse() {
  std::array<int8_t, 256> inverse{};
  for (int8_t& v : inverse) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    inverse[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return inverse;
}
constexpr std::array<int8_t, 256> kInverse = MakeInverse();

uint8_t Mask(size_t i) { return static_cast<uint8_t>((i * 167u + 73u + (i >> 8)) & 0xFFu); }
unsigned Rotation(size_t i) { return 1u + static_cast<unsigned>(i % 7u); }

uint8_t RotateLeft(uint8_t v, unsigned r) {
  return static_cast<uint8_t>((v << r) | (v >> (8u - r)));
}
uint8_t RotateRight(uint8_t v, unsigned r) {
  return static_cast<uint8_t>((v >> r) | (v << (8u - r)));
}

std::string EncodeVersion(std::string_view archive, uint8_t version) {
  std::string out;
  out.reserve(kMagic.size() + 1 + (archive.size() + 2) / 3 * 4);
  out.append(kMagic);
  out.push_back(static_cast<char>(version));
  auto scrambled = [&](size_t i) -> uint32_t {
    return RotateLeft(static_cast<uint8_t>(archive[i]) ^ Mask(i), Rotation(i));
  };
  size_t i = 0;
  for (; i + 3 <= archive.size(); i += 3) {
    const uint32_t group = scrambled(i) << 16 | scrambled(i + 1) << 8 | scrambled(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(group >> shift) & 63]);
  }
  const size_t rest = archive.size() - i;
  if (rest > 0) {
    uint32_t group = scrambled(i) << 16;
    if (rest == 2) group |= scrambled(i + 1) << 8;
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Error PayloadError(std::string_view detail) {
  return Errorf("%w: decoding payload: %w", ErrInvalidFormat(), Error(std::string(detail)));
}

}  // namespace

const Error& ErrInvalidFormat() {
  static const Error err = Sentinel("invalid qvpack format", ErrorKind::kInvalidInput);
  return err;
}

const Error& ErrUnsupportedVersion() {
  static const Error err = Sentinel("unsupported qvpack version", ErrorKind::kInvalidInput);
  return err;
}

std::string Encode(std::string_view archive) { return EncodeVersion(archive, kVersionPlain); }

std::string EncodeWithResources(std::string_view archive) {
  return EncodeVersion(archive, kVersionWithResources);
}

Result<std::string> Decode(std::string_view container) {
  if (container.size() < kMagic.size() + 1 || container.substr(0, kMagic.size()) != kMagic) {
    return Errorf("%w: missing QVPK header", ErrInvalidFormat());
  }
  const auto version = static_cast<uint8_t>(container[kMagic.size()]);
  if (version != kVersionPlain && version != kVersionWithResources) {
    return Errorf("%w: %d", ErrUnsupportedVersion(), static_cast<int>(version));
  }

  std::string out;
  out.reserve((container.size() - kMagic.size()) / 4 * 3);
  uint32_t group = 0;
  int symbols = 0;  // symbols of the current group
  int padding = 0;  // "=" seen so far; only the end of the text may hold them
  for (size_t pos = kMagic.size() + 1; pos < container.size(); ++pos) {
    const char c = container[pos];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (symbols < 2) return PayloadError(Sprintf("misplaced padding at byte %d", pos));
      ++padding;
      group <<= 6;
      if (++symbols == 4) {
        out.push_back(static_cast<char>(group >> 16));
        if (padding == 1) out.push_back(static_cast<char>(group >> 8));
        symbols = 0;
      }
      continue;
    }
    if (padding > 0) return PayloadError(Sprintf("data after padding at byte %d", pos));
    const int8_t v = kInverse[static_cast<uint8_t>(c)];
    if (v < 0) return PayloadError(Sprintf("illegal symbol at byte %d", pos));
    group = group << 6 | static_cast<uint32_t>(v);
    if (++symbols == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      symbols = 0;
    }
  }
  if (symbols != 0) return PayloadError("truncated group");

  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(RotateRight(static_cast<uint8_t>(out[i]), Rotation(i)) ^ Mask(i));
  }
  return out;
}

}  // namespace pluvo::service::promptpacks::codec
