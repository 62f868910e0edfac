#include "services/server/internal/service/promptpacks/archive/codec/codec.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"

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
constexpr uint8_t RotateRight(uint8_t v, unsigned r) {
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

namespace {

// RotateRight(v, 1 + r) for every r < 7 and byte v, so that undoing the scramble costs a
// lookup a byte rather than a variable rotation.
struct RotationTable {
  std::array<std::array<uint8_t, 256>, 7> right{};
  constexpr RotationTable() {
    for (unsigned r = 0; r < 7; ++r) {
      for (unsigned v = 0; v < 256; ++v) {
        right[r][v] = RotateRight(static_cast<uint8_t>(v), r + 1);
      }
    }
  }
};
constexpr RotationTable kRotations;

// The payload decoder, fed in pieces; out receives the archive bytes in order. Whole groups
// of four symbols are decoded straight into out and only line breaks, padding and groups
// split between pieces take the symbol-at-a-time path; the scramble is then undone over
// all the bytes of the piece in one pass.
class PayloadDecoder {
 public:
  // Decodes one piece of the payload; pos is the piece's offset in the container.
  Error Feed(std::string_view piece, size_t pos, std::string* out) {
    const size_t start = out->size();
    // Four symbols give at most three bytes, and a group held over from the last piece at
    // most three more.
    out->resize(start + piece.size() / 4 * 3 + 3);
    uint8_t* const begin = reinterpret_cast<uint8_t*>(out->data()) + start;
    dst_ = begin;
    Error err = FeedSymbols(piece, pos);
    Unscramble(begin, dst_);
    out->resize(start + static_cast<size_t>(dst_ - begin));
    return err;
  }

  Error Finish() const { return symbols_ != 0 ? PayloadError("truncated group") : Error(); }

 private:
  Error FeedSymbols(std::string_view piece, size_t pos) {
    const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
    const size_t n = piece.size();
    size_t k = 0;
    while (k < n) {
      if (symbols_ == 0 && padding_ == 0) {
        uint8_t* d = dst_;  // a local: stores through it could alias the member
        for (; k + 4 <= n; k += 4) {
          const int v0 = kInverse[p[k]], v1 = kInverse[p[k + 1]], v2 = kInverse[p[k + 2]],
                    v3 = kInverse[p[k + 3]];
          if ((v0 | v1 | v2 | v3) < 0) break;
          const uint32_t group = static_cast<uint32_t>(v0) << 18 | static_cast<uint32_t>(v1) << 12 |
                                 static_cast<uint32_t>(v2) << 6 | static_cast<uint32_t>(v3);
          d[0] = static_cast<uint8_t>(group >> 16);
          d[1] = static_cast<uint8_t>(group >> 8);
          d[2] = static_cast<uint8_t>(group);
          d += 3;
        }
        dst_ = d;
        if (k >= n) break;
      }
      PLUVO_TRY(FeedSymbol(static_cast<char>(p[k]), pos + k));
      ++k;
    }
    return Error();
  }

  Error FeedSymbol(char c, size_t at) {
    if (c == '\r' || c == '\n') return Error();
    if (c == '=') {
      if (symbols_ < 2) return PayloadError(Sprintf("misplaced padding at byte %d", at));
      ++padding_;
      group_ <<= 6;
      if (++symbols_ == 4) {
        *dst_++ = static_cast<uint8_t>(group_ >> 16);
        if (padding_ == 1) *dst_++ = static_cast<uint8_t>(group_ >> 8);
        symbols_ = 0;
      }
      return Error();
    }
    if (padding_ > 0) return PayloadError(Sprintf("data after padding at byte %d", at));
    const int8_t v = kInverse[static_cast<uint8_t>(c)];
    if (v < 0) return PayloadError(Sprintf("illegal symbol at byte %d", at));
    group_ = group_ << 6 | static_cast<uint32_t>(v);
    if (++symbols_ == 4) {
      *dst_++ = static_cast<uint8_t>(group_ >> 16);
      *dst_++ = static_cast<uint8_t>(group_ >> 8);
      *dst_++ = static_cast<uint8_t>(group_);
      group_ = 0;
      symbols_ = 0;
    }
    return Error();
  }

  // Undoes RotateLeft(b ^ Mask(i), Rotation(i)) on the bytes that follow the written_ ones.
  // The rotation is kept as a counter (written_ % 7 on every byte costs more than the rest),
  // and runs of seven bytes that start at rotation 1 and share i >> 8 are undone with fixed
  // rotations and masks that step by 167.
  void Unscramble(uint8_t* b, uint8_t* end) {
    size_t i = written_;
    unsigned r = rotation_;
    auto one = [&] {
      *b = kRotations.right[r][*b] ^ Mask(i);
      ++b;
      ++i;
      if (++r == 7) r = 0;
    };
    while (b < end && r != 0) one();
    while (end - b >= 7) {
      if ((i >> 8) != ((i + 6) >> 8)) {
        for (int k = 0; k < 7; ++k) one();
        continue;
      }
      const uint8_t m = Mask(i);
      b[0] = RotateRight(b[0], 1) ^ m;
      b[1] = RotateRight(b[1], 2) ^ static_cast<uint8_t>(m + 167u);
      b[2] = RotateRight(b[2], 3) ^ static_cast<uint8_t>(m + 2 * 167u);
      b[3] = RotateRight(b[3], 4) ^ static_cast<uint8_t>(m + 3 * 167u);
      b[4] = RotateRight(b[4], 5) ^ static_cast<uint8_t>(m + 4 * 167u);
      b[5] = RotateRight(b[5], 6) ^ static_cast<uint8_t>(m + 5 * 167u);
      b[6] = RotateRight(b[6], 7) ^ static_cast<uint8_t>(m + 6 * 167u);
      b += 7;
      i += 7;
    }
    while (b < end) one();
    written_ = i;
    rotation_ = r;
  }

  uint8_t* dst_ = nullptr;
  uint32_t group_ = 0;
  int symbols_ = 0;  // symbols of the current group
  int padding_ = 0;  // "=" seen so far; only the end of the text may hold them
  size_t written_ = 0;
  unsigned rotation_ = 0;  // written_ % 7
};

Error CheckHeader(std::string_view head) {
  if (head.size() < kMagic.size() + 1 || head.substr(0, kMagic.size()) != kMagic) {
    return Errorf("%w: missing QVPK header", ErrInvalidFormat());
  }
  const auto version = static_cast<uint8_t>(head[kMagic.size()]);
  if (version != kVersionPlain && version != kVersionWithResources) {
    return Errorf("%w: %d", ErrUnsupportedVersion(), static_cast<int>(version));
  }
  return Error();
}

// Fills buffer from fd at offset; fewer bytes only at the end of the file.
Result<size_t> ReadFull(int fd, char* buffer, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", "qvpack container", errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

Result<std::string> Decode(std::string_view container) {
  PLUVO_TRY(CheckHeader(container));
  std::string out;
  out.reserve((container.size() - kMagic.size()) / 4 * 3);
  PayloadDecoder decoder;
  PLUVO_TRY(decoder.Feed(container.substr(kMagic.size() + 1), kMagic.size() + 1, &out));
  PLUVO_TRY(decoder.Finish());
  return out;
}

Error DecodeFile(int in_fd, int out_fd) {
  constexpr size_t kBlock = size_t{1} << 20;
  std::string in(kBlock, '\0');
  PLUVO_ASSIGN_OR_RETURN(size_t head, ReadFull(in_fd, in.data(), kMagic.size() + 1, 0));
  PLUVO_TRY(CheckHeader(std::string_view(in.data(), head)));
  PayloadDecoder decoder;
  std::string out;
  out.reserve(kBlock);
  for (off_t pos = static_cast<off_t>(head);;) {
    PLUVO_ASSIGN_OR_RETURN(size_t n, ReadFull(in_fd, in.data(), kBlock, pos));
    if (n == 0) break;
    out.clear();
    PLUVO_TRY(decoder.Feed(std::string_view(in.data(), n), static_cast<size_t>(pos), &out));
    if (int code = WriteAll(out_fd, out)) return SysError("write", "pack archive", code);
    pos += static_cast<off_t>(n);
  }
  return decoder.Finish();
}

}  // namespace pluvo::service::promptpacks::codec
