/*
 * Turns a database file into a compact string and back by dropping the zeros that end each page.
 * Pack writes the header and pages that UnpackPages parses, and Unpack pads the parsed pages to
 * full size again. Both directions apply the same limits on page size and count, so a change to
 * the layout or limits must be made on both sides.
 */
#include "services/server/internal/repository/schemaimage/codec.h"

#include <cstdint>

namespace pluvo::repository::schemaimage {

namespace {

// SQLite stores its page size big-endian at offset 16; 1 stands for 65536.
constexpr size_t kPageSizeOffset = 16;
constexpr uint32_t kMaxPageSize = 65536;
// Far beyond an empty schema; keeps a corrupt header from asking for gigabytes.
constexpr uint32_t kMaxPages = 1 << 16;

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// Consumes the four bytes only on success. The unsigned cast keeps bytes from 0x80 up from being
// sign-extended over the higher bits.
bool GetU32(std::string_view& in, uint32_t* v) {
  if (in.size() < 4) return false;
  *v = 0;
  for (int i = 0; i < 4; ++i) *v = (*v << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(4);
  return true;
}

// Low seven bits go first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Fails when the input ends on a byte with its high bit set, or when ten bytes all have it set.
bool GetVarint(std::string_view& in, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    *v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

bool ValidPageSize(uint32_t size) {
  // A power of two shares no bit with its predecessor: 4096 passes, 4608 does not.
  return size >= 512 && size <= kMaxPageSize && (size & (size - 1)) == 0;
}

}  // namespace

std::optional<std::string> Pack(std::string_view file) {
  // A SQLite header is 100 bytes long, so this also keeps the page size read in bounds.
  if (file.size() < 100) return std::nullopt;
  uint32_t page_size = (static_cast<unsigned char>(file[kPageSizeOffset]) << 8) |
                       static_cast<unsigned char>(file[kPageSizeOffset + 1]);
  if (page_size == 1) page_size = kMaxPageSize;
  if (!ValidPageSize(page_size) || file.size() % page_size != 0) return std::nullopt;
  const size_t pages = file.size() / page_size;
  if (pages == 0 || pages > kMaxPages) return std::nullopt;
  std::string out;
  PutU32(out, page_size);
  PutU32(out, static_cast<uint32_t>(pages));
  for (size_t p = 0; p < pages; ++p) {
    std::string_view page = file.substr(p * page_size, page_size);
    size_t kept = page.find_last_not_of('\0');
    // The index of the last non-zero byte becomes a length: index 99 keeps 100 bytes, and an
    // all-zero page keeps 0.
    kept = kept == std::string_view::npos ? 0 : kept + 1;
    PutVarint(out, kept);
    out.append(page.substr(0, kept));
  }
  return out;
}

bool UnpackPages(std::string_view packed, uint32_t* page_size,
                 std::vector<std::string_view>* pages) {
  uint32_t count = 0;
  if (!GetU32(packed, page_size) || !GetU32(packed, &count)) return false;
  if (!ValidPageSize(*page_size) || count == 0 || count > kMaxPages) return false;
  pages->clear();
  pages->reserve(count);
  for (uint32_t p = 0; p < count; ++p) {
    uint64_t kept = 0;
    // The page size limit keeps the padding subtraction in Unpack from wrapping; the other limit
    // catches truncated input.
    if (!GetVarint(packed, &kept) || kept > *page_size || kept > packed.size()) return false;
    // These views point into the caller's buffer, which must outlive them.
    pages->push_back(packed.substr(0, kept));
    packed.remove_prefix(kept);
  }
  // Bytes left after the last page make the whole input malformed.
  return packed.empty();
}

std::optional<std::string> Unpack(std::string_view packed) {
  uint32_t page_size = 0;
  std::vector<std::string_view> pages;
  if (!UnpackPages(packed, &page_size, &pages)) return std::nullopt;
  std::string file;
  file.reserve(static_cast<size_t>(page_size) * pages.size());
  for (std::string_view page : pages) file.append(page).append(page_size - page.size(), '\0');
  return file;
}

// Name "ab" with text "c" gives 2 ab 1 c, while "a" with "bc" gives 1 a 2 bc. Statements are not
// trimmed, so one added space changes the result.
std::string ObjectsText(const std::vector<SchemaObject>& objects) {
  std::string text;
  for (const SchemaObject& o : objects) {
    // Each text behind its length, so no content can shift where the next begins.
    PutVarint(text, o.name.size());
    text.append(o.name);
    PutVarint(text, o.sql.size());
    text.append(o.sql);
  }
  return text;
}

}  // namespace pluvo::repository::schemaimage
