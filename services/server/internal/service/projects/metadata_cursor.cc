/*
 * Turns a cursor record into text that fits in a URL, and back. Encoding marshals the record to
 * JSON and writes six bits per character; decoding undoes the two steps in reverse order and
 * reports the same error whichever of them fails. No state is kept between calls, so the text
 * alone carries the position.
 */
#include "services/server/internal/service/projects/metadata_cursor.h"

#include <cstdint>
#include <optional>

#include "packages/base/json.h"
#include "services/server/internal/service/projects/metadata_records.h"

namespace pluvo::service::projects {
namespace {

constexpr size_t kMaxDecodedCursorBytes = 2048;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeBase64URL(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Plain char may be signed, so a byte such as 0xE5 must be widened as 229 and not as a
    // negative number.
    const uint32_t n = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                       uint32_t{static_cast<unsigned char>(data[i + 2])};
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and two give three, with the unused low bits zero:
    // "A" (0x41) becomes "QQ".
    uint32_t n = uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (rest == 2) n |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict: no padding, no other alphabet, no stray bits in the last character, so every
// cursor has exactly one text.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // A lone last character would carry six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = SextetOf(c);
    if (v < 0) return std::nullopt;
    // Bits already written out may overflow off the top; only the lowest ones are still to be
    // read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Here bits is 0, 2 or 4. "QQ" leaves 0000 and passes as "A"; "QR" leaves 0001 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string EncodeProjectMetadataCursor(const ProjectMetadataCursor& cursor) {
  return EncodeBase64URL(json::Marshal(cursor));
}

Result<ProjectMetadataCursor> DecodeProjectMetadataCursor(std::string_view text) {
  std::optional<std::string> data = DecodeBase64URL(text);
  if (!data || data->size() > kMaxDecodedCursorBytes) return ErrInvalidProjectMetadataRequest;
  ProjectMetadataCursor cursor;
  // A result that tests true is an error.
  if (json::UnmarshalComplete(*data, &cursor)) return ErrInvalidProjectMetadataRequest;
  return cursor;
}

}  // namespace pluvo::service::projects
